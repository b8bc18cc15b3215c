// The byte-stream and connection interfaces that every layer of the stack speaks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/util/asio.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// Stream errors recognised by identity.
extern const Error ErrEof;      // the peer closed its writing side; no more data
extern const Error ErrReset;    // the stream or connection was reset / aborted
extern const Error ErrTimeout;  // a deadline passed
extern const Error ErrClosed;   // used after close by this side

// A reliable, ordered, bidirectional byte stream: a TCP socket, a secured channel or a
// multiplexed stream. One read and one write may be outstanding at a time, from any
// thread; implementations that are shared between tasks are thread-safe.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads between 1 and buf.size() bytes. Fails with ErrEof after the peer's half-close,
  // ErrReset after a reset, ErrTimeout when a read deadline passes.
  virtual Task<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Writes all of data or fails.
  virtual Task<Result<void>> write(BytesView data) = 0;
  // Half-close: this side writes no more; the peer's reads end with ErrEof.
  virtual Task<Result<void>> close_write() = 0;
  // Full close: close_write and stop reading.
  virtual Task<void> close() = 0;
  // Abort both directions at once; pending and later operations fail with ErrReset.
  virtual void reset() = 0;
};

// Reads exactly buf.size() bytes.
Task<Result<void>> read_exact(Stream& s, std::span<uint8_t> buf);

}  // namespace kb::p2p
