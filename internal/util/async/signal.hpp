// A one-slot wake-up that any thread may set and one coroutine awaits.
#pragma once

#include <boost/asio/any_completion_handler.hpp>

#include <mutex>
#include <optional>

#include "internal/util/async/asio.hpp"

namespace kb::util {

// Used in place of a buffered channel: Boost 1.81's concurrent channels mishandle a send
// that meets a receive whose wait was cancelled. A set that finds nobody waiting is kept
// for the next wait; several sets before a wait count as one. The wait is never
// cancelled: wake it with set() instead.
class Signal {
 public:
  explicit Signal(Executor ex) : ex_(std::move(ex)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void set() {
    std::optional<Waiter> w;
    {
      std::lock_guard lk(mu_);
      if (!waiter_) {
        set_ = true;
        return;
      }
      w.swap(waiter_);
    }
    complete(std::move(*w));
  }

  // Takes a set that is already there, without waiting.
  bool try_take() {
    std::lock_guard lk(mu_);
    return std::exchange(set_, false);
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // The waiter resumes on its own executor, whoever sets the signal.
          Executor ex = asio::get_associated_executor(handler, ex_);
          Waiter w{Handler(std::move(handler)), std::move(ex)};
          std::unique_lock lk(mu_);
          if (std::exchange(set_, false)) {
            lk.unlock();
            complete(std::move(w));
            return;
          }
          waiter_.emplace(std::move(w));
        },
        token);
  }

  Task<void> wait() { co_await async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple)); }

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    Handler handler;
    Executor ex;
  };

  static void complete(Waiter w) {
    Executor ex = w.ex;
    asio::post(ex, [h = std::move(w.handler)]() mutable { std::move(h)(boost::system::error_code{}); });
  }

  Executor ex_;
  std::mutex mu_;
  bool set_ = false;
  std::optional<Waiter> waiter_;
};

}  // namespace kb::util
