#include "internal/p2p/shared_work.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace kb::p2p {

namespace {

struct Job {
  Job(size_t n, const std::function<void(size_t, int)>& w) : count(n), work(&w) {}

  const size_t count;
  // Only called for a claimed piece, and pieces are claimed only while the caller is
  // still waiting, so the function outlives every call.
  const std::function<void(size_t, int)>* work;
  std::atomic<size_t> next{0};
  std::atomic<int> active{0};

  void run(int worker) {
    active.fetch_add(1);
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) (*work)(i, worker);
    active.fetch_sub(1);
  }
};

}  // namespace

std::optional<Executor> helper_pool(const Executor& ex) {
  if (auto* strand = ex.target<asio::strand<Executor>>()) return strand->get_inner_executor();
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return Executor(strand->get_inner_executor());
  }
  return std::nullopt;
}

void share_work(const std::optional<Executor>& pool, size_t count, const std::function<void(size_t, int)>& work) {
  if (!pool || count < 2) {
    for (size_t i = 0; i < count; ++i) work(i, 0);
    return;
  }
  auto job = std::make_shared<Job>(count, work);
  asio::post(*pool, [job] { job->run(1); });
  job->run(0);
  // The helper finishes at most the one piece it holds.
  while (job->active.load() != 0) std::this_thread::yield();
}

size_t share_until_failure(const std::optional<Executor>& pool, size_t count,
                           const std::function<bool(size_t, int)>& work) {
  std::atomic<size_t> first{count};
  share_work(pool, count, [&](size_t i, int worker) {
    if (work(i, worker)) return;
    size_t seen = first.load();
    while (i < seen && !first.compare_exchange_weak(seen, i)) {
    }
  });
  return first.load();
}

}  // namespace kb::p2p
