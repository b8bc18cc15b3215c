// Bytes a stream received that its reader has not taken yet, in arrival-sized pieces.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>

#include "internal/p2p/stream.hpp"

namespace kb::p2p::quic {

class RecvBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(BytesView bytes) {
    if (bytes.empty()) return;
    pieces_.emplace_back(bytes.begin(), bytes.end());
    size_ += bytes.size();
  }

  size_t read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && !pieces_.empty()) {
      const Bytes& p = pieces_.front();
      size_t n = std::min(out.size() - done, p.size() - head_);
      std::memcpy(out.data() + done, p.data() + head_, n);
      done += n;
      head_ += n;
      if (head_ == p.size()) {
        pieces_.pop_front();
        head_ = 0;
      }
    }
    size_ -= done;
    return done;
  }

  // Drops everything; gives how many bytes that was.
  size_t clear() {
    size_t n = size_;
    pieces_.clear();
    head_ = size_ = 0;
    return n;
  }

 private:
  std::deque<Bytes> pieces_;
  size_t head_ = 0;  // read position in the first piece
  size_t size_ = 0;
};

}  // namespace kb::p2p::quic
