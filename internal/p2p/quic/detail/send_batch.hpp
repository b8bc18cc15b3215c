// Packets on their way to the socket. A run of equal-sized packets to one address (the
// last may be shorter) leaves in one system call when the socket can segment it (GSO).
#pragma once

#include <functional>
#include <vector>

#include "internal/p2p/quic/detail/addr.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::quic {

class SendBatch {
 public:
  // `segment`: the size of every packet in `data` but the last, which may be shorter.
  using Emit = std::function<void(BytesView data, size_t segment, const Udp::endpoint& to)>;

  // At most this many bytes go in one system call.
  static constexpr size_t kMaxBytes = 60000;

  explicit SendBatch(size_t max_segments) : max_segments_(max_segments) { buf_.reserve(kMaxBytes); }

  void add(BytesView packet, const Udp::endpoint& to, const Emit& emit);
  // Emits what is held.
  void finish(const Emit& emit);

 private:
  const size_t max_segments_;
  std::vector<uint8_t> buf_;
  size_t segment_ = 0, count_ = 0;
  bool last_ = false;  // a shorter packet ended the run
  Udp::endpoint to_;
};

}  // namespace kb::p2p::quic
