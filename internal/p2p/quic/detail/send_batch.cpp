#include "internal/p2p/quic/detail/send_batch.hpp"

namespace kb::p2p::quic {

void SendBatch::add(BytesView packet, const Udp::endpoint& to, const Emit& emit) {
  if (count_ > 0 && (last_ || to != to_ || packet.size() > segment_ || buf_.size() + packet.size() > kMaxBytes)) {
    finish(emit);
  }
  if (count_ == 0) {
    segment_ = packet.size();
    to_ = to;
  }
  buf_.insert(buf_.end(), packet.begin(), packet.end());
  ++count_;
  last_ = packet.size() < segment_;
  if (count_ >= max_segments_) finish(emit);
}

void SendBatch::finish(const Emit& emit) {
  if (count_ == 0) return;
  emit(BytesView(buf_), segment_, to_);
  buf_.clear();
  count_ = 0;
  last_ = false;
}

}  // namespace kb::p2p::quic
