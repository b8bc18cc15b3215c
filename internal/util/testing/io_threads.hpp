// A few threads that run one io_context for a test, and an end that lets it run dry
// instead of cutting its coroutines short after a guessed pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::util::testing {

class IoThreads {
 public:
  IoThreads(asio::io_context& io, int count) : io_(io), work_(io.get_executor()) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lk(mu_);
        ++idle_;
        cv_.notify_all();
      });
    }
  }
  ~IoThreads() {
    if (!joined_) wind_down(std::chrono::milliseconds(0));
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Lets the threads return once the io_context has nothing left to run, and joins them.
  // When work remains after `guard`, the io_context is stopped and the answer is false.
  bool wind_down(std::chrono::milliseconds guard) {
    if (joined_) return true;
    work_.reset();
    bool dry = true;
    {
      std::unique_lock lk(mu_);
      dry = cv_.wait_for(lk, guard, [&] { return idle_ == threads_.size(); });
    }
    if (!dry) io_.stop();
    for (auto& t : threads_) t.join();
    joined_ = true;
    return dry;
  }

 private:
  asio::io_context& io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t idle_ = 0;
  bool joined_ = false;
};

}  // namespace kb::util::testing
