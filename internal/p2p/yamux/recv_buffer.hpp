// The bytes a stream received and its reader has not taken yet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

namespace kb::p2p::yamux {

// A byte queue in fixed blocks: appended into the back block, read from the front one.
// Bytes are copied in once and out once, never moved; a block read out is let go, except
// the last one, which stays for the next bytes, so a queue that keeps running empty does
// not allocate again. The blocks held are those the bytes need plus at most one.
class RecvBuffer {
 public:
  static constexpr size_t kBlock = 16 * 1024;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || tail_ == kBlock) {
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlock));
        tail_ = 0;
      }
      const size_t n = std::min(bytes.size(), kBlock - tail_);
      std::memcpy(blocks_.back().get() + tail_, bytes.data(), n);
      tail_ += n;
      size_ += n;
      bytes = bytes.subspan(n);
    }
  }

  size_t read(std::span<uint8_t> out) {
    const size_t total = std::min(out.size(), size_);
    size_t done = 0;
    while (done < total) {
      const size_t in_front = (blocks_.size() == 1 ? tail_ : kBlock) - head_;
      const size_t n = std::min(total - done, in_front);
      std::memcpy(out.data() + done, blocks_.front().get() + head_, n);
      head_ += n;
      size_ -= n;
      done += n;
      if (size_ == 0) {
        head_ = tail_ = 0;  // the one block left takes the next bytes from its start
      } else if (head_ == kBlock) {
        blocks_.pop_front();
        head_ = 0;
      }
    }
    return total;
  }

  // Drops the bytes and lets every block go.
  void clear() {
    blocks_.clear();
    head_ = tail_ = size_ = 0;
  }

  size_t capacity() const { return blocks_.size() * kBlock; }

 private:
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  size_t head_ = 0;  // read position in the front block
  size_t tail_ = 0;  // fill of the back block
  size_t size_ = 0;
};

}  // namespace kb::p2p::yamux
