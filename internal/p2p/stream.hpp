// The byte-stream and connection interfaces that every layer of the stack speaks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/async/asio.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// An allocator whose vectors leave the bytes they grow by uninitialised, for buffers that
// are overwritten right after they grow: zeroing them first would cost a pass over every
// byte sent.
template <class T>
struct UninitAllocator {
  using value_type = T;
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const UninitAllocator&, const UninitAllocator&) noexcept { return true; }
};
// Bytes on their way to the wire: framed and sealed in place as the buffer grows.
using WireBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// Stream errors recognised by identity.
extern const Error ErrEof;      // the peer closed its writing side; no more data
extern const Error ErrReset;    // the stream or connection was reset / aborted
extern const Error ErrTimeout;  // a deadline passed
extern const Error ErrClosed;   // used after close by this side
// The secure channel proved a different peer than the one dialled.
extern const Error ErrPeerIdMismatch;  // "host identity mismatch"

// A secure channel's sealing, for a writer that frames bytes on several threads and
// sends them from one: each thread puts what it produces into its wire form itself.
// Sealed bytes must reach write_sealed in the order they were sealed; calls of seal must
// not overlap each other nor a write of the channel.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // Appends the wire form of `data` to `wire`; may run on any thread. A failure ends
  // the channel.
  virtual Result<void> seal(BytesView data, WireBytes& wire) = 0;
  // Writes bytes that seal made, as they are, on the channel's strand.
  virtual Task<Result<void>> write_sealed(BytesView wire) = 0;
};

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
  // The stream's sealing when its writes are sealed on their way out; null otherwise.
  virtual Sealer* sealer() { return nullptr; }
};

// A stream of a multiplexed connection (yamux, QUIC): a Stream with deadlines. After the
// peer resets it, reads still give the bytes that arrived before the reset, then fail
// with ErrReset; this side's own reset drops them.
class MuxedStream : public Stream {
 public:
  // Absolute deadlines for reads and writes; Clock::time_point::max() means none. A read
  // or write that is pending when its deadline passes fails with ErrTimeout, and so does
  // every later one until the deadline is moved.
  virtual void set_read_deadline(Clock::time_point t) = 0;
  virtual void set_write_deadline(Clock::time_point t) = 0;
  void set_deadline(Clock::time_point t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }
};

// A secured, multiplexed connection: yamux over Noise or TLS over TCP, or QUIC.
// Thread-safe.
class MuxedConn {
 public:
  virtual ~MuxedConn() = default;
  // Opens a new outbound stream.
  virtual Task<Result<std::shared_ptr<MuxedStream>>> open_stream() = 0;
  // Waits for the next inbound stream; fails once the connection is closed.
  virtual Task<Result<std::shared_ptr<MuxedStream>>> accept_stream() = 0;
  // Closes the connection (a go-away where the muxer has one); every stream ends.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // The latest measured round-trip time, when there is one.
  virtual std::optional<std::chrono::nanoseconds> rtt() const { return std::nullopt; }
};

// Reads exactly buf.size() bytes.
Task<Result<void>> read_exact(Stream& s, std::span<uint8_t> buf);

// Protobuf keeps bytes fields in std::string: views and copies between the two.
inline BytesView pb_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string pb_string(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Protobuf messages of the libp2p protocols travel with an unsigned-varint length in
// front. Reads one such message of at most `max_size` bytes; the prefix is read a byte
// at a time, so nothing past the message is taken from the stream.
Task<Result<Bytes>> read_delimited(Stream& s, size_t max_size);
// Writes `body` with its length prefix in one write.
Task<Result<void>> write_delimited(Stream& s, BytesView body);

}  // namespace kb::p2p
