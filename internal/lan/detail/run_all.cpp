#include "internal/lan/detail/run_all.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace kb::lan::detail {

namespace {

// What the tasks of one call share; it lives until the last of them and the caller let go.
struct RunAllState {
  explicit RunAllState(const Executor& ex, std::size_t n) : left(n), done(ex, 1) {}

  std::atomic<std::size_t> left;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::mutex mu;  // orders emits against each other
  std::deque<asio::cancellation_signal> signals;

  void emit(asio::cancellation_type type) {
    std::lock_guard lk(mu);
    for (auto& s : signals) s.emit(type);
  }
};

}  // namespace

Task<void> run_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  const Executor ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RunAllState>(ex, tasks.size());
  {
    std::lock_guard lk(st->mu);
    for (std::size_t i = 0; i < tasks.size(); ++i) st->signals.emplace_back();
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  // Forwards the caller's cancellation to every task while the caller waits here.
  if (cs.slot().is_connected()) {
    cs.slot().assign([st](asio::cancellation_type type) { st->emit(type); });
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::cancellation_slot slot;
    {
      std::lock_guard lk(st->mu);
      slot = st->signals[i].slot();
    }
    asio::co_spawn(asio::make_strand(ex), std::move(tasks[i]),
                   asio::bind_cancellation_slot(slot, [st](std::exception_ptr) {
                     if (st->left.fetch_sub(1) == 1) st->done.try_send(boost::system::error_code{});
                   }));
  }
  if (cs.cancelled() != asio::cancellation_type::none) st->emit(asio::cancellation_type::terminal);
  // Not cancellable: the tasks' state must outlive them, and they end soon once told.
  co_await st->done.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
  if (cs.slot().is_connected()) cs.slot().clear();
}

}  // namespace kb::lan::detail
