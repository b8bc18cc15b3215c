// A counting limit that waits: at most n holders at once across the node, the others
// queue in order of arrival. Thread-safe; waiters resume on their own executors.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/util/async/asio.hpp"

namespace kb::node::thumbs {

class DecodeLimit {
 public:
  explicit DecodeLimit(std::size_t n) : max_(n) {}
  DecodeLimit(const DecodeLimit&) = delete;
  DecodeLimit& operator=(const DecodeLimit&) = delete;

  // Gives back the place when it goes.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(DecodeLimit* limit) : limit_(limit) {}
    Hold(Hold&& o) noexcept : limit_(std::exchange(o.limit_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (limit_ != nullptr) limit_->release();
    }
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    DecodeLimit* limit_ = nullptr;
  };

  // Waits for a place. An empty Hold when the wait was cancelled.
  Task<Hold> acquire();

  std::size_t held() const;
  std::size_t waiting() const;

 private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void release();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;                       // guarded by mu_
  std::deque<std::shared_ptr<Wake>> waiters_;  // guarded by mu_
};

}  // namespace kb::node::thumbs
