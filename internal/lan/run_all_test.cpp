#include "internal/lan/detail/run_all.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"

namespace kb::lan::detail {
namespace {

Task<void> short_task(std::atomic<int>* ended, int i) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(i % 7 * 50));
  co_await t.async_wait(use_tuple);
  ++*ended;
}

Task<void> throwing_task(std::atomic<int>* ended) {
  ++*ended;
  throw std::runtime_error("fails alone");
  co_return;
}

// Waits for an hour unless cancelled.
Task<void> until_cancelled(std::atomic<int>* ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(use_tuple);
  ++*ended;
}

TEST(RunAll, WaitsForEveryTaskAcrossThreads) {
  // Many rounds on several threads: the last task often ends on another thread than the
  // one that waits (the case that broke a ranged parallel group).
  asio::io_context io;
  util::testing::IoThreads threads(io, 4);
  std::atomic<int> ended{0};
  util::testing::run_coroutine(io, [&]() -> Task<void> {
    for (int round = 0; round < 200; ++round) {
      std::vector<Task<void>> tasks;
      for (int i = 0; i < 16; ++i) tasks.push_back(short_task(&ended, i));
      tasks.push_back(throwing_task(&ended));
      co_await run_all(std::move(tasks));
      CO_ASSERT(ended.load() == (round + 1) * 17);
    }
    co_await run_all({});
  });
  threads.wind_down(util::testing::kHangGuard);
}

TEST(RunAll, TheCallersCancellationReachesEveryTask) {
  asio::io_context io;
  util::testing::IoThreads threads(io, 4);
  std::atomic<int> ended{0};
  util::testing::run_coroutine(io, [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(until_cancelled(&ended));
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await (run_all(std::move(tasks)) || soon.async_wait(use_tuple));
  });
  EXPECT_EQ(ended.load(), 8) << "every task ended before the call returned";
  threads.wind_down(util::testing::kHangGuard);
}

}  // namespace
}  // namespace kb::lan::detail
