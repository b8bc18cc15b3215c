// Races an operation against a timer: the real deadline behind every time-out. Code that
// bounds an operation in time uses these rather than a timer and `||` of its own.
#pragma once

#include <optional>
#include <type_traits>
#include <variant>

#include "internal/util/async/asio.hpp"

namespace kb::util {

// Runs `op` (a task, or an asynchronous operation awaited with use_tuple) on the current
// executor until `until`: its result, or nothing when the time came first or the wait
// was cancelled; either way `op` has then been cancelled and has ended.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> before(Task<T> op, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto r = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// The same for a task without a result: true when it ended before `until`.
inline Task<bool> before(Task<void> op, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto r = co_await (std::move(op) || timer.async_wait(use_tuple));
  co_return r.index() == 0;
}

// before() with the time `d` from when the returned task starts.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> within(Task<T> op, Clock::duration d) {
  co_return co_await before(std::move(op), Clock::now() + d);
}
inline Task<bool> within(Task<void> op, Clock::duration d) {
  co_return co_await before(std::move(op), Clock::now() + d);
}

// Runs `op` on the current executor; when `d` passes first, `op` is cancelled (its
// pending asynchronous operations end) and the result is the given timeout error.
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> op, Clock::duration d, Error on_timeout) {
  auto r = co_await within(std::move(op), d);
  if (r) co_return std::move(*r);
  co_return std::unexpected(std::move(on_timeout));
}

// Waits for `d` (ends early, without error, when cancelled).
inline Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

}  // namespace kb::util
