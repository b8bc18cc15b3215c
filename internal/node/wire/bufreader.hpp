// Reading peer streams: a small reader interface and a buffered reader that reads ahead
// of its caller but hands every byte on, so a protocol can read a header and then the
// raw bytes behind it from the same reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "internal/p2p/stream.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::node {

// Ended inside a length prefix or a body that announced more bytes.
extern const Error ErrUnexpectedEof;  // "unexpected EOF"

// A source of bytes: 1 to buf.size() bytes per call, or an error (p2p::ErrEof at the end).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
};

class BufReader final : public Reader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  // Reads from `s` (which must outlive the reader) through a buffer of `size` bytes,
  // taking at most `limit` bytes of the stream in all; past the limit it reports
  // p2p::ErrEof as if the stream had ended there.
  explicit BufReader(p2p::Stream& s, std::size_t size = kDefaultSize, std::uint64_t limit = kNoLimit);

  // Buffered bytes first, then the stream.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<std::uint8_t>> read_byte();
  // Fills `buf`: p2p::ErrEof when the stream ends before its first byte,
  // ErrUnexpectedEof when it ends later.
  Task<Result<void>> read_full(std::span<std::uint8_t> buf);

  // The bytes read ahead, reading once from the stream when none are buffered. What it
  // shows stays buffered until consume().
  Task<Result<std::span<const std::uint8_t>>> peek();
  void consume(std::size_t n);
  std::size_t buffered() const { return end_ - start_; }

 private:
  Task<Result<std::size_t>> read_source(std::span<std::uint8_t> buf);

  p2p::Stream& s_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0, end_ = 0;
  std::uint64_t remaining_;
};

}  // namespace kb::node
