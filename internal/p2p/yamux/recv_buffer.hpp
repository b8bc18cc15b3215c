// The bytes a stream received and its reader has not taken yet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kb::p2p::yamux {

// A byte queue in one vector: appended at the back, read from a moving front. The front
// gap is reclaimed when the queue runs empty or the gap outgrows the bytes kept; a large
// block is let go once the queue is empty, so an idle stream keeps little.
class RecvBuffer {
 public:
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }

  void append(std::span<const uint8_t> bytes) {
    if (head_ > 0 && head_ >= size()) {
      if (size() > 0) std::memmove(data_.data(), data_.data() + head_, size());
      data_.resize(size());
      head_ = 0;
    }
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }

  size_t read(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size());
    if (n == 0) return 0;
    std::memcpy(out.data(), data_.data() + head_, n);
    head_ += n;
    if (head_ == data_.size()) clear();
    return n;
  }

  void clear() {
    if (data_.capacity() > kKeepCapacity) {
      std::vector<uint8_t>().swap(data_);
    } else {
      data_.clear();
    }
    head_ = 0;
  }

  size_t capacity() const { return data_.capacity(); }

 private:
  static constexpr size_t kKeepCapacity = 16 * 1024;

  std::vector<uint8_t> data_;
  size_t head_ = 0;
};

}  // namespace kb::p2p::yamux
