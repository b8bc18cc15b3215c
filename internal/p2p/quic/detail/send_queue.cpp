#include "internal/p2p/quic/detail/send_queue.hpp"

#include <algorithm>

namespace kb::p2p::quic {

void SendQueue::push(BytesView data, size_t max_piece) {
  append(copy_pieces(data, take_spares(data.size(), max_piece), max_piece));
}

std::vector<Bytes> SendQueue::take_spares(size_t bytes, size_t max_piece) {
  std::vector<Bytes> out;
  size_t want = (bytes + max_piece - 1) / max_piece;
  while (out.size() < want && !spares_.empty() && spares_.back().capacity() >= std::min(bytes, max_piece)) {
    out.push_back(std::move(spares_.back()));
    spares_.pop_back();
  }
  return out;
}

std::vector<Bytes> SendQueue::copy_pieces(BytesView data, std::vector<Bytes> spares, size_t max_piece) {
  std::vector<Bytes> pieces;
  pieces.reserve((data.size() + max_piece - 1) / max_piece);
  while (!data.empty()) {
    size_t n = std::min(data.size(), max_piece);
    Bytes p;
    if (!spares.empty() && spares.back().capacity() >= n) {
      p = std::move(spares.back());
      spares.pop_back();
    }
    p.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    pieces.push_back(std::move(p));
    data = data.subspan(n);
  }
  return pieces;
}

void SendQueue::append(std::vector<Bytes> pieces) {
  for (auto& p : pieces) {
    end_ += p.size();
    if (!p.empty()) pieces_.push_back(std::move(p));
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
    if (spares_.size() < kSpares && pieces_.front().capacity() >= kSpareSize)
      spares_.push_back(std::move(pieces_.front()));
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
