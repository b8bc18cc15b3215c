#include "internal/util/async/timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"

namespace kb::util {
namespace {

using std::chrono::hours;

// Runs `body` on a thread of its own and waits for it; a hang fails the test.
void run_timeout_case(std::function<Task<void>()> body) {
  asio::io_context io;
  testing::IoThreads thread(io, 1);
  testing::run_coroutine(io, std::move(body));
  EXPECT_TRUE(thread.wind_down(testing::kHangGuard));
}

// A task that would wait an hour; `cut` says whether it was cancelled instead.
Task<Result<int>> hour_long(bool* cut) {
  asio::steady_timer t(co_await asio::this_coro::executor, hours(1));
  auto [ec] = co_await t.async_wait(use_tuple);
  *cut = ec == asio::error::operation_aborted;
  co_return 1;
}

Task<Result<int>> at_once(int v) { co_return v; }

TEST(Timeout, TheFirstToEndWins) {
  struct Case {
    const char* name;
    bool quick;               // the operation ends at once, else it would take an hour
    Clock::duration allowed;  // from now
  };
  const Case cases[] = {
      {"quick within an hour", true, hours(1)},
      {"an hour's work, no time", false, Clock::duration::zero()},
      {"an hour's work, time already past", false, -hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_timeout_case([&]() -> Task<void> {
      bool cut = false;
      auto op = [&] { return c.quick ? at_once(7) : hour_long(&cut); };

      auto by_time = co_await before(op(), Clock::now() + c.allowed);
      EXPECT_EQ(by_time.has_value(), c.quick);
      if (by_time) EXPECT_EQ(**by_time, 7);
      EXPECT_EQ(cut, !c.quick);  // the loser was cancelled and has ended

      cut = false;
      auto by_span = co_await within(op(), c.allowed);
      EXPECT_EQ(by_span.has_value(), c.quick);
      EXPECT_EQ(cut, !c.quick);

      auto bounded = co_await with_timeout(op(), c.allowed, Error("too slow"));
      EXPECT_EQ(bounded.has_value(), c.quick);
      if (!bounded) EXPECT_EQ(bounded.error().message(), "too slow");
    });
  }
}

TEST(Timeout, TasksWithoutResultAndAsyncOperations) {
  run_timeout_case([]() -> Task<void> {
    const Executor ex = co_await asio::this_coro::executor;
    auto nothing = []() -> Task<void> { co_return; };
    const bool ended = co_await within(nothing(), hours(1));
    EXPECT_TRUE(ended);
    auto forever = [](Executor ex) -> Task<void> {
      asio::steady_timer t(ex, hours(1));
      co_await t.async_wait(use_tuple);
    };
    const bool ended_late = co_await before(forever(ex), Clock::now());
    EXPECT_FALSE(ended_late);

    // An asynchronous operation awaited as a tuple gives its tuple.
    asio::steady_timer soon(ex, Clock::now());
    auto waited = co_await within(soon.async_wait(use_tuple), hours(1));
    EXPECT_TRUE(waited.has_value());
    if (waited) EXPECT_FALSE(std::get<0>(*waited));
    asio::steady_timer late(ex, hours(1));
    auto late_wait = co_await before(late.async_wait(use_tuple), Clock::now());
    EXPECT_FALSE(late_wait.has_value());
  });
}

}  // namespace
}  // namespace kb::util
