// The one pool of threads for blocking work (file syncs, DNS look-ups, desktop dialogs and
// notifications, requests to the router), so that none of it runs on an I/O thread. The
// program makes one at start, hands it to its parts, and shuts it down once at the end;
// tests make their own. Whoever holds a pointer to it must not outlive it, and it is shut
// down before the io_contexts its callers run on are destroyed.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/util/async/asio.hpp"

namespace kb::util {

// The answer to work handed over after shutdown.
extern const Error ErrWorkersStopped;  // "worker pool stopped"

namespace detail {

template <class R>
struct WorkResult {
  using type = Result<R>;
};
template <class T>
struct WorkResult<Result<T>> {
  using type = Result<T>;
};

}  // namespace detail

// What run() gives for work that returns R: R itself when it is a Result, else Result<R>.
template <class R>
using WorkResult = typename detail::WorkResult<R>::type;

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Shuts down.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on one of the pool's threads and resumes the caller on its own executor
  // with what the work gave; an exception the work throws is rethrown to the caller. After
  // shutdown the work does not run and the result is ErrWorkersStopped.
  //
  // The wait is not cancelled from the caller's side: a cancelled caller still waits
  // until the work has ended, so the work's state is never freed or touched under it.
  // Work that must end early needs a deadline of its own.
  //
  // g++ 12 destroys a lambda made inside a co_await expression twice: name work that
  // captures anything with a destructor before awaiting it.
  template <class F>
  Task<WorkResult<std::invoke_result_t<F&>>> run(F work);

  // Hands `work` over without waiting for it; false after shutdown, when it does not run.
  // An exception it throws is dropped.
  bool post(std::function<void()> work);

  // Refuses new work from now on and waits until the work handed over before has ended,
  // queued work included. Idempotent. Never call it from one of the pool's threads.
  void shutdown();

  std::size_t size() const { return size_; }

 private:
  template <class Out, class Handler, class F>
  void submit(Handler handler, F work);

  const std::size_t size_;
  asio::thread_pool pool_;
  std::mutex mu_;         // orders hand-overs against shutdown
  bool stopped_ = false;  // guarded by mu_
  std::once_flag joined_;
};

template <class F>
Task<WorkResult<std::invoke_result_t<F&>>> WorkerPool::run(F work) {
  using Out = WorkResult<std::invoke_result_t<F&>>;
  // No cancellation slot: see above.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(std::exception_ptr, Out)>(
      [this](auto handler, F w) { this->template submit<Out>(std::move(handler), std::move(w)); }, token,
      std::move(work));
}

template <class Out, class Handler, class F>
void WorkerPool::submit(Handler handler, F work) {
  // The caller's executor, held busy until the answer is back on it.
  auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    auto ex = caller.get_executor();
    asio::post(ex, [h = std::move(handler), caller = std::move(caller)]() mutable {
      std::move(h)(std::exception_ptr(), Out(std::unexpected(ErrWorkersStopped)));
    });
    return;
  }
  asio::post(pool_, [h = std::move(handler), w = std::move(work), caller = std::move(caller)]() mutable {
    std::exception_ptr thrown;
    std::optional<Out> out;
    {
      // The work and what it holds are gone before the caller resumes.
      F fn = std::move(w);
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          fn();
          out.emplace();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        thrown = std::current_exception();
        out.emplace(std::unexpected(Error("worker pool: the work threw")));
      }
    }
    auto ex = caller.get_executor();
    // Everything moves along: nothing of the answer stays behind on this thread.
    asio::post(ex, [h = std::move(h), thrown = std::move(thrown), out = std::move(*out),
                    caller = std::move(caller)]() mutable { std::move(h)(std::move(thrown), std::move(out)); });
  });
}

}  // namespace kb::util
