// Packets on their way to the socket. A run of equal-sized packets to one address (the
// last may be shorter) leaves in one system call when the socket can segment it (GSO).
// Packets are written straight into the run's buffer (next, then commit), so the bytes
// QUIC encrypts are the bytes the socket takes, without a copy between.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "internal/p2p/quic/detail/addr.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::quic {

class SendBatch {
 public:
  // A run leaving: the first `size` bytes of `buf`, in packets of `segment` bytes but the
  // last, which may be shorter. The emitter may take the buffer and leave another (of any
  // size, empty too) in its place.
  using Emit = std::function<void(Bytes& buf, size_t size, size_t segment, const Udp::endpoint& to)>;

  // At most this many bytes go in one system call.
  static constexpr size_t kMaxBytes = 60000;

  explicit SendBatch(size_t max_segments) : max_segments_(max_segments), buf_(kMaxBytes) {}

  // Room for the next packet, of `max` bytes at most, behind the packets held; the run
  // held leaves first when a packet that large could not join it. The same room comes
  // back until a packet is committed.
  std::span<uint8_t> next(size_t max, const Emit& emit);
  // The first `size` bytes of the room are a packet to `to`.
  void commit(size_t size, const Udp::endpoint& to, const Emit& emit);
  // next, a copy of `packet`, commit.
  void add(BytesView packet, const Udp::endpoint& to, const Emit& emit);
  // Emits what is held.
  void finish(const Emit& emit);

 private:
  const size_t max_segments_;
  std::vector<uint8_t> buf_;    // the run in its first size_ bytes
  std::vector<uint8_t> carry_;  // a packet moving to the next run's buffer
  size_t size_ = 0, segment_ = 0, count_ = 0;
  bool last_ = false;  // a shorter packet ended the run
  Udp::endpoint to_;
};

}  // namespace kb::p2p::quic
