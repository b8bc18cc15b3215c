// Runs a set of tasks at once and waits for all of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/util/async/signal.hpp"

namespace kb::p2p::kad {

template <class T>
Task<std::vector<T>> run_all(Executor ex, std::vector<std::function<Task<T>()>> jobs) {
  struct State {
    explicit State(Executor e, size_t n) : done(std::move(e)), results(n), left(n) {}
    util::Signal done;
    std::mutex mu;
    std::vector<std::optional<T>> results;
    size_t left;
  };
  if (jobs.empty()) co_return std::vector<T>{};
  auto st = std::make_shared<State>(ex, jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    asio::co_spawn(
        asio::make_strand(ex),
        [st, i, job = std::move(jobs[i])]() -> Task<void> {
          auto task = job();
          T r = co_await std::move(task);
          bool last = false;
          {
            std::lock_guard lk(st->mu);
            st->results[i].emplace(std::move(r));
            last = --st->left == 0;
          }
          if (last) st->done.set();
        },
        asio::detached);
  }
  co_await st->done.wait();
  std::vector<T> out;
  std::lock_guard lk(st->mu);
  for (auto& r : st->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace kb::p2p::kad
