#include "internal/p2p/quic/detail/send_queue.hpp"

#include <algorithm>

namespace kb::p2p::quic {

void SendQueue::push(BytesView data, size_t max_piece) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), max_piece);
    if (!spares_.empty() && spares_.back().capacity() >= n) {
      pieces_.push_back(std::move(spares_.back()));
      spares_.pop_back();
      pieces_.back().assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    } else {
      pieces_.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    }
    end_ += n;
    data = data.subspan(n);
  }
}

size_t SendQueue::unsent(std::span<BytesView> out) const {
  size_t count = 0;
  uint64_t at = front_;
  for (const auto& p : pieces_) {
    if (count == out.size()) break;
    uint64_t piece_end = at + p.size();
    if (piece_end > sent_) {
      size_t skip = sent_ > at ? static_cast<size_t>(sent_ - at) : 0;
      out[count++] = BytesView(p).subspan(skip);
    }
    at = piece_end;
  }
  return count;
}

void SendQueue::mark_sent(uint64_t n) { sent_ = std::min(end_, sent_ + n); }

void SendQueue::ack(uint64_t offset, uint64_t n) {
  if (abandoned_) return;
  acked_ = std::max(acked_, std::min(end_, offset + n));
  while (!pieces_.empty() && front_ + pieces_.front().size() <= acked_) {
    front_ += pieces_.front().size();
    // Only full-sized pieces are worth keeping; small ones are cheap to allocate.
    if (spares_.size() < kSpares && pieces_.front().capacity() >= kSpareSize) spares_.push_back(std::move(pieces_.front()));
    pieces_.pop_front();
  }
}

void SendQueue::abandon() {
  abandoned_ = true;
  acked_ = sent_ = end_;
}

void SendQueue::clear() {
  abandoned_ = false;
  pieces_.clear();
  spares_.clear();
  spares_.shrink_to_fit();
  front_ = acked_ = sent_ = end_;
}

}  // namespace kb::p2p::quic
