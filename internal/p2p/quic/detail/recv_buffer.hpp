// Bytes a stream received that its reader has not taken yet. Arrivals are copied into
// chunks, each twice the size of the one before up to a limit, so a busy stream allocates
// once per many packets and one that gets a few messages holds little. Emptied chunks of
// the largest size are kept (a few) for the next arrivals: a reader that takes large
// blocks empties several at once, and freeing them only to allocate fresh ones costs the
// system a release and a fault for every page.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>

#include "internal/p2p/stream.hpp"

namespace kb::p2p::quic {

class RecvBuffer {
 public:
  static constexpr size_t kMinChunk = 2 * 1024;
  static constexpr size_t kMaxChunk = 64 * 1024;
  // Emptied chunks kept: at most this many times kMaxChunk beyond the bytes held.
  static constexpr size_t kSpares = 8;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(BytesView bytes) {
    size_ += bytes.size();
    while (!bytes.empty()) {
      if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) add_chunk();
      Bytes& c = chunks_.back();
      size_t n = std::min(bytes.size(), c.capacity() - c.size());
      c.insert(c.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
      bytes = bytes.subspan(n);
    }
  }

  size_t read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && !chunks_.empty()) {
      Bytes& c = chunks_.front();
      size_t n = std::min(out.size() - done, c.size() - head_);
      std::memcpy(out.data() + done, c.data() + head_, n);
      done += n;
      head_ += n;
      if (head_ == c.size()) {
        head_ = 0;
        // The chunk still being filled stays; an emptied one before it is kept as spare.
        if (chunks_.size() == 1) {
          c.clear();
          break;
        } else {
          if (c.capacity() >= kMaxChunk && spares_.size() < kSpares) spares_.push_back(std::move(c));
          chunks_.pop_front();
        }
      }
    }
    size_ -= done;
    return done;
  }

  // Drops everything; gives how many bytes that was.
  size_t clear() {
    size_t n = size_;
    chunks_.clear();
    spares_.clear();
    spares_.shrink_to_fit();
    head_ = size_ = 0;
    return n;
  }

 private:
  void add_chunk() {
    size_t want = next_chunk_;
    next_chunk_ = std::min(kMaxChunk, next_chunk_ * 2);
    if (!spares_.empty()) {  // each holds kMaxChunk, at least what is wanted
      spares_.back().clear();
      chunks_.push_back(std::move(spares_.back()));
      spares_.pop_back();
      return;
    }
    chunks_.emplace_back().reserve(want);
  }

  std::deque<Bytes> chunks_;
  std::vector<Bytes> spares_;
  size_t head_ = 0;  // read position in the first chunk
  size_t size_ = 0;
  size_t next_chunk_ = kMinChunk;
};

}  // namespace kb::p2p::quic
