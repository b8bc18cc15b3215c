// Test coroutines: a runner that waits for one, and fatal checks inside them, where
// ASSERT_* cannot be used (it would `return`). Awaited values are first stored in
// variables: g++ 12 mishandles co_await inside conditions.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <future>

#include "internal/util/async/asio.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::util::testing {

// Runs the coroutine `body` on `io` (served by threads of the test's own) and waits for
// it; an exception it throws is rethrown here, and one that never ends fails the test.
template <class F>
void run_coroutine(asio::io_context& io, F body) {
  std::promise<void> finished;
  auto done = finished.get_future();
  asio::co_spawn(asio::make_strand(io), std::move(body), [&finished](std::exception_ptr e) {
    if (e) {
      finished.set_exception(e);
    } else {
      finished.set_value();
    }
  });
  ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready) << "test coroutine hung";
  done.get();
}

}  // namespace kb::util::testing

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }
#define CO_ASSERT_OK(awaited)                                             \
  do {                                                                    \
    auto ok_ = awaited;                                                   \
    if (!ok_) {                                                           \
      ADD_FAILURE() << "failed: " #awaited ": " << ok_.error().message(); \
      co_return;                                                          \
    }                                                                     \
  } while (0)
