// Waiting in tests for something other threads make true. Whoever changes what the
// condition reads calls notify(), and the wait re-checks at once; state that announces
// nothing is re-checked at a short interval as well. No wait is bounded by a time that a
// slow machine could exceed: the only bound is the hang guard, which ends a test whose
// condition never comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kb::util::testing {

// How long a test waits for something that should come before calling it a hang.
inline constexpr std::chrono::seconds kHangGuard{120};

class Waiter {
 public:
  void notify() {
    {
      std::lock_guard lk(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // True once `cond` holds; false when the hang guard passed first.
  bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds guard = kHangGuard) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    std::unique_lock lk(mu_);
    for (;;) {
      const std::uint64_t seen = generation_;
      lk.unlock();
      if (cond()) return true;
      lk.lock();
      if (std::chrono::steady_clock::now() >= give_up) return false;
      cv_.wait_for(lk, kRecheck, [&] { return generation_ != seen; });
    }
  }

 private:
  static constexpr std::chrono::milliseconds kRecheck{20};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// For state that nothing announces (the answers of another process, say): re-checked at
// the short interval alone.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds guard = kHangGuard) {
  Waiter w;
  return w.wait_until(cond, guard);
}

}  // namespace kb::util::testing
