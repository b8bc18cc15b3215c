// Runs a job once on every thread of a pool, for changes that hold per thread (capabilities,
// namespaces) and must reach the threads that do a test's work.
#pragma once

#include <atomic>
#include <barrier>
#include <cstddef>
#include <functional>
#include <latch>
#include <memory>

namespace kb::util::testing {

// Runs `job` once on each of `threads` threads that `post` hands work to (a worker pool, the
// threads of an io_context); true when it succeeded on every one. The threads must be idle.
inline bool on_each_thread(std::size_t threads, const std::function<void(std::function<void()>)>& post,
                           std::function<bool()> job) {
  const auto n = static_cast<std::ptrdiff_t>(threads);
  struct Round {
    Round(std::ptrdiff_t n, std::function<bool()> job) : all_there(n), done(n), job(std::move(job)) {}
    std::barrier<> all_there;  // each thread takes exactly one of the jobs
    std::latch done;
    std::function<bool()> job;
    std::atomic<bool> ok{true};
  };
  // Shared, so that no job touches it after the wait below has returned.
  auto round = std::make_shared<Round>(n, std::move(job));
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    post([round] {
      round->all_there.arrive_and_wait();
      if (!round->job()) round->ok = false;
      round->done.count_down();
    });
  }
  round->done.wait();
  return round->ok;
}

}  // namespace kb::util::testing
