#include "internal/util/async/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kb::util {
namespace {

// Runs `body` on the io_context of the calling thread until it and everything it started
// have ended; an exception it throws fails the test.
void run_on(asio::io_context& io, std::function<Task<void>()> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "the task threw: " << x.what();
      }
    }
  });
  io.run();
  EXPECT_TRUE(done);
}

TEST(WorkerPool, RunsWorkOffTheCallersThreadAndResumesOnIt) {
  asio::io_context io;
  WorkerPool pool(2);  // after io: it is shut down first
  const auto caller = std::this_thread::get_id();
  run_on(io, [&]() -> Task<void> {
    auto worked_on = co_await pool.run([] { return std::this_thread::get_id(); });
    EXPECT_TRUE(worked_on);
    if (worked_on) {
      EXPECT_NE(*worked_on, caller);
    }
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
}

TEST(WorkerPool, GivesBackWhatTheWorkGave) {
  asio::io_context io;
  WorkerPool pool(1);  // after io: it is shut down first
  run_on(io, [&]() -> Task<void> {
    // A plain value comes wrapped.
    Result<int> value = co_await pool.run([] { return 42; });
    EXPECT_EQ(value.value_or(0), 42);
    // A Result comes as it is, value or error, not wrapped twice.
    Result<std::string> ok = co_await pool.run([]() -> Result<std::string> { return "text"; });
    EXPECT_EQ(ok.value_or(""), "text");
    const Error refused = Error::sentinel("refused");
    Result<std::string> bad = co_await pool.run([&]() -> Result<std::string> { return fail(refused); });
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_TRUE(bad.error().is(refused));
    }
    // Work without a value only says that it ran.
    bool ran = false;
    Result<void> done = co_await pool.run([&] { ran = true; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(ran);
    // Move-only work and results.
    auto owned = std::make_unique<int>(7);
    auto give_back = [p = std::move(owned)]() mutable { return std::move(p); };
    auto giving = pool.run(std::move(give_back));
    Result<std::unique_ptr<int>> back = co_await std::move(giving);
    EXPECT_TRUE(back && *back);
    if (back && *back) {
      EXPECT_EQ(**back, 7);
    }
  });
}

TEST(WorkerPool, AnExceptionOfTheWorkReachesTheCaller) {
  asio::io_context io;
  WorkerPool pool(1);  // after io: it is shut down first
  run_on(io, [&]() -> Task<void> {
    std::string caught;
    try {
      (void)co_await pool.run([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "disk on fire");
    // The pool is none the worse for it.
    auto after = co_await pool.run([] { return 1; });
    EXPECT_TRUE(after);
  });
  // Nor for posted work that throws.
  std::promise<void> ran;
  EXPECT_TRUE(pool.post([] { throw std::runtime_error("nobody listens"); }));
  EXPECT_TRUE(pool.post([&] { ran.set_value(); }));
  ran.get_future().wait();
}

TEST(WorkerPool, ShutdownWaitsForRunningAndQueuedWorkThenRefusesMore) {
  WorkerPool pool(1);
  std::promise<void> started, release;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.post([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  }));
  started.get_future().wait();

  bool finished_at_return = false;
  std::thread closer([&] {
    pool.shutdown();
    finished_at_return = finished.load();
  });
  // Work is taken until the shutdown begins; what was taken is queued behind the running
  // work and still runs before the shutdown returns.
  std::atomic<int> ran{0};
  int taken = 0;
  while (pool.post([&] { ++ran; })) {
    ++taken;
    std::this_thread::yield();
  }
  release.set_value();
  closer.join();
  EXPECT_TRUE(finished_at_return);
  EXPECT_EQ(ran.load(), taken);

  // Refused from now on: the work never runs.
  EXPECT_FALSE(pool.post([&] { ++ran; }));
  asio::io_context io;
  bool called = false;
  run_on(io, [&]() -> Task<void> {
    auto r = co_await pool.run([&] { called = true; });
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrWorkersStopped));
    }
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(ran.load(), taken);
  pool.shutdown();  // again: nothing to wait for
}

TEST(WorkerPool, ACancelledCallerNeitherCancelsNorFreesTheWork) {
  asio::io_context io;
  WorkerPool pool(1);  // after io: it is shut down first
  asio::cancellation_signal cancel;
  std::promise<void> release;
  auto released = release.get_future().share();

  // The work's own state: it lives in the work until the work has ended.
  struct State {
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    State() = default;
    State(State&& o) noexcept : gone(o.gone) { o.gone = nullptr; }
    ~State() {
      if (gone) *gone = true;
    }
  };
  State state;
  auto gone = state.gone;
  bool intact_at_end = false;

  std::optional<Result<std::string>> got;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto work = [&, s = std::move(state)]() -> Result<std::string> {
          // Running now: the caller is cancelled while the work goes on.
          asio::post(io, [&] {
            cancel.emit(asio::cancellation_type::all);
            release.set_value();
          });
          released.wait();
          intact_at_end = !*s.gone;
          return "finished";
        };
        got = co_await pool.run(std::move(work));
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
  io.run();

  EXPECT_FALSE(failure);
  EXPECT_TRUE(intact_at_end);
  EXPECT_TRUE(*gone);  // freed once the work had ended, not before
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ(**got, "finished");
}

TEST(WorkerPool, RunsAsManyAtOnceAsItHasThreads) {
  constexpr int kThreads = 3;
  WorkerPool pool(kThreads);
  EXPECT_EQ(pool.size(), 3u);
  std::promise<void> all_in;
  std::atomic<int> in{0};
  auto release = all_in.get_future().share();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.post([&] {
      if (++in == kThreads) all_in.set_value();
      release.wait();  // returns only once every one of them runs at the same time
    }));
  }
  pool.shutdown();
  EXPECT_EQ(in.load(), kThreads);
  EXPECT_EQ(WorkerPool(0).size(), 1u);
}

}  // namespace
}  // namespace kb::util
