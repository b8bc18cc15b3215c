// Races an operation against a timer: the real deadline behind every time-out.
#pragma once

#include <variant>

#include "internal/util/async/asio.hpp"

namespace kb::util {

// Runs `op` on the current executor; when `d` passes first, `op` is cancelled (its
// pending asynchronous operations end) and the result is the given timeout error.
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> op, Clock::duration d, Error on_timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(std::move(on_timeout));
}

// Waits for `d` (ends early, without error, when cancelled).
inline Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

}  // namespace kb::util
