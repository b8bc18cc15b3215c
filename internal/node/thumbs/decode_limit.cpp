#include "internal/node/thumbs/decode_limit.hpp"

#include <algorithm>

namespace kb::node::thumbs {

Task<DecodeLimit::Hold> DecodeLimit::acquire() {
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lk(mu_);
    if (held_ < max_) {
      ++held_;
      co_return Hold(this);
    }
    waiters_.push_back(wake);
  }
  // release() hands its place over by sending on `wake`; the place is then ours.
  auto [ec] = co_await wake->async_receive(use_tuple);
  if (!ec) co_return Hold(this);
  std::unique_lock lk(mu_);
  if (auto it = std::find(waiters_.begin(), waiters_.end(), wake); it != waiters_.end()) {
    waiters_.erase(it);
    co_return Hold();
  }
  lk.unlock();
  // Handed over while the wait was being cancelled: pass the place on.
  release();
  co_return Hold();
}

void DecodeLimit::release() {
  std::shared_ptr<Wake> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      --held_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->try_send(boost::system::error_code());
}

std::size_t DecodeLimit::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::size_t DecodeLimit::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace kb::node::thumbs
