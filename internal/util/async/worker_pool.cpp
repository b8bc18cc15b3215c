#include "internal/util/async/worker_pool.hpp"

namespace kb::util {

const Error ErrWorkersStopped = Error::sentinel("worker pool stopped");

WorkerPool::WorkerPool(std::size_t threads) : size_(threads == 0 ? 1 : threads), pool_(size_) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(std::function<void()> work) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  asio::post(pool_, [work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // Nobody waits for this work: there is no one to tell.
    }
  });
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  // Every hand-over happened before stopped_ was set, so the join waits for all of it.
  std::call_once(joined_, [this] { pool_.join(); });
}

}  // namespace kb::util
