// Test helper: a clock for the reachability tasks that moves only when the test says so.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/node/reach/wake.hpp"
#include "internal/node/reach/wan/clock.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::node::testing {

using namespace std::chrono_literals;

class ManualClock final : public WanClock {
 public:
  explicit ManualClock(Executor ex,
                       std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{} +
                                                                     std::chrono::hours(1000000))
      : ex_(std::move(ex)), start_(start), t_(start) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lk(mu_);
    return t_;
  }
  Task<void> sleep(Clock::duration d) override {
    if (d <= Clock::duration::zero()) co_return;
    auto w = std::make_shared<Wake>(ex_, true);
    {
      std::lock_guard lk(mu_);
      sleepers_.emplace_back(t_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d), w);
      ++waits_begun_;
      ++waits_of_[d];
    }
    waits_changed_.notify_all();
    co_await w->wait();
  }
  // How many waits have begun since the clock was made, whether they ended or not.
  std::size_t waits_begun() const {
    std::lock_guard lk(mu_);
    return waits_begun_;
  }
  // Blocks the calling thread until at least `n` waits have begun.
  void wait_for_waits(std::size_t n) const {
    std::unique_lock lk(mu_);
    waits_changed_.wait(lk, [&] { return waits_begun_ >= n; });
  }
  // Blocks the calling thread until at least `n` waits of exactly `d` have begun: a task
  // that waits for a length no other task uses has then finished what it did before.
  // False when the hang guard passed first.
  bool wait_for_waits_of(Clock::duration d, std::size_t n) const {
    std::unique_lock lk(mu_);
    return waits_changed_.wait_for(lk, util::testing::kHangGuard, [&] {
      const auto it = waits_of_.find(d);
      return it != waits_of_.end() && it->second >= n;
    });
  }
  // Moves on by `d` at once, from any thread, and wakes the sleepers that are due.
  void jump(Clock::duration d) {
    std::vector<std::shared_ptr<Wake>> due;
    {
      std::lock_guard lk(mu_);
      t_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      for (auto& [at, w] : sleepers_) {
        if (at <= t_) due.push_back(w);
      }
      std::erase_if(sleepers_, [&](const auto& p) { return p.first <= t_; });
    }
    for (auto& w : due) w->set();
  }
  // Moves on one second at a time, letting the tasks run before and after each step.
  Task<void> advance(std::chrono::seconds d) {
    for (auto s = 0s; s < d; ++s) {
      for (int i = 0; i < 20; ++i) co_await asio::post(ex_, asio::use_awaitable);
      jump(1s);
      for (int i = 0; i < 20; ++i) co_await asio::post(ex_, asio::use_awaitable);
    }
  }
  std::chrono::seconds elapsed() const { return std::chrono::duration_cast<std::chrono::seconds>(now() - start_); }

 private:
  Executor ex_;
  const std::chrono::system_clock::time_point start_;
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point t_;  // guarded by mu_
  std::vector<std::pair<std::chrono::system_clock::time_point, std::shared_ptr<Wake>>> sleepers_;
  std::size_t waits_begun_ = 0;                      // guarded by mu_
  std::map<Clock::duration, std::size_t> waits_of_;  // by length; guarded by mu_
  mutable std::condition_variable waits_changed_;
};

}  // namespace kb::node::testing
