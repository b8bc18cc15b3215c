// Wake-ups between threads: a one-slot channel that a waiter sleeps on and anyone pokes.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::p2p::quic {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace detail {

// When its execution context shuts down, Boost 1.81's channel service abandons the
// receives waiting on its channels but leaves each channel marked as having one: a send
// after that completes a null operation. The frames destroyed in the shutdown still run
// destructors that close and poke (a connection whose last owner was a suspended
// coroutine), so pokes are dropped on the thread that runs the shutdown, from its start
// until the context's services are gone.
class ShutdownWatch : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  inline static thread_local int shutting_down = 0;

  explicit ShutdownWatch(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~ShutdownWatch() override {
    if (counted_) --shutting_down;
  }

 private:
  void shutdown() override {
    ++shutting_down;
    counted_ = true;
  }
  bool counted_ = false;
};

}  // namespace detail

// Makes pokes safe while the context of `ex` shuts down. Called after the context's first
// channel exists: services shut down newest first, and this one must go before the
// channels' own.
inline void watch_shutdown(const Executor& ex) {
  asio::use_service<detail::ShutdownWatch>(asio::query(ex, asio::execution::context));
}

// Channels complete by posting, so a poke under a mutex is safe.
inline void poke(Signal& s) {
  if (detail::ShutdownWatch::shutting_down == 0) s.try_send(boost::system::error_code{});
}

// Sleeps until `sig` is poked or `deadline` passes. The receive itself is never cancelled
// (in Boost 1.81 a channel whose pending receive was cancelled drops later sends): the
// deadline and the caller's cancellation arrive as pokes. `keep` holds `sig` alive for
// them. False when the caller was cancelled.
Task<bool> wait_for(std::shared_ptr<void> keep, Signal& sig, Clock::time_point deadline);

// Coroutines waiting for one kind of change, each on its own signal, so that a wake-up or
// a cancellation reaches the right one. Guarded by its owner's mutex.
class WaitList {
 public:
  std::shared_ptr<Signal> add(const Executor& ex) { return waiters_.emplace_back(std::make_shared<Signal>(ex, 1)); }
  void remove(const std::shared_ptr<Signal>& w) { std::erase(waiters_, w); }
  void wake_all() {
    for (auto& w : waiters_) poke(*w);
  }

 private:
  std::vector<std::shared_ptr<Signal>> waiters_;
};

}  // namespace kb::p2p::quic
