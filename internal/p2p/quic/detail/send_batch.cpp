#include "internal/p2p/quic/detail/send_batch.hpp"

#include <algorithm>
#include <cstring>

namespace kb::p2p::quic {

std::span<uint8_t> SendBatch::next(size_t max, const Emit& emit) {
  if (count_ > 0 && (last_ || size_ + max > kMaxBytes)) finish(emit);
  if (buf_.size() < size_ + max) buf_.resize(std::max(size_ + max, kMaxBytes));
  return std::span<uint8_t>(buf_.data() + size_, max);
}

void SendBatch::commit(size_t size, const Udp::endpoint& to, const Emit& emit) {
  if (count_ > 0 && (to != to_ || size > segment_)) {
    // The packet cannot join the run: the run leaves, and the packet starts the next (in
    // whatever buffer the emitter left).
    carry_.assign(buf_.begin() + static_cast<ptrdiff_t>(size_), buf_.begin() + static_cast<ptrdiff_t>(size_ + size));
    emit(buf_, size_, segment_, to_);
    if (buf_.size() < size) buf_.resize(std::max(size, kMaxBytes));
    std::memcpy(buf_.data(), carry_.data(), size);
    size_ = count_ = 0;
    last_ = false;
  }
  if (count_ == 0) {
    segment_ = size;
    to_ = to;
  }
  size_ += size;
  ++count_;
  last_ = size < segment_;
  if (count_ >= max_segments_) finish(emit);
}

void SendBatch::add(BytesView packet, const Udp::endpoint& to, const Emit& emit) {
  auto room = next(packet.size(), emit);
  if (!packet.empty()) std::memcpy(room.data(), packet.data(), packet.size());
  commit(packet.size(), to, emit);
}

void SendBatch::finish(const Emit& emit) {
  if (count_ == 0) return;
  emit(buf_, size_, segment_, to_);
  size_ = count_ = 0;
  last_ = false;
}

}  // namespace kb::p2p::quic
