// Wake-ups for the reachability tasks that, unlike util::Signal, may be cancelled while
// waiting, so a task can wait for the first of a mark, a timer and its own end.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::node {

// A latched Wake (`sticky`) stays set once set: every wait, now or later, completes.
// Otherwise it holds one mark: a set while a mark is pending is dropped, and a wait takes
// the mark. A cancelled wait completes at once and leaves any mark in place.
class Wake {
 public:
  Wake(Executor ex, bool sticky) : ex_(std::move(ex)), sticky_(sticky) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void set() {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lk(mu_);
      set_ = true;
      if (waiters_.empty()) return;
      if (sticky_) {
        wake.swap(waiters_);
      } else {
        set_ = false;
        wake.push_back(waiters_.front());
        waiters_.erase(waiters_.begin());
      }
    }
    // Each waiter sleeps on a timer of its own; cancelling it on its executor wakes it.
    for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  bool is_set() const {
    std::lock_guard lk(mu_);
    return set_;
  }

  // Takes a pending mark without waiting (a latched Wake stays set).
  bool take() {
    std::lock_guard lk(mu_);
    if (sticky_) return set_;
    return std::exchange(set_, false);
  }

  // Completes when set; true when it was set, false when the wait was cancelled.
  Task<bool> wait() {
    auto t =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(mu_);
      if (set_) {
        if (!sticky_) set_ = false;
        co_return true;
      }
      waiters_.push_back(t);
    }
    co_await t->async_wait(use_tuple);
    std::lock_guard lk(mu_);
    // Still listed: the wait itself was cancelled, not woken by set().
    const auto it = std::find(waiters_.begin(), waiters_.end(), t);
    if (it == waiters_.end()) co_return true;
    waiters_.erase(it);
    co_return false;
  }

 private:
  Executor ex_;
  const bool sticky_;
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace kb::node
