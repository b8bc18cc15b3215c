// Desktop notifications off the caller's task: the platform's toast blocks until the
// notifier ends, so each one runs on a thread of its own, joined at the latest when the
// owner goes away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/winutil/winutil.hpp"

namespace kb::app {

class Toasts {
 public:
  explicit Toasts(winutil::Platform* platform) : platform_(platform) {}
  ~Toasts();
  Toasts(const Toasts&) = delete;
  Toasts& operator=(const Toasts&) = delete;

  // Shows a toast and returns at once; `failed` gets the error when none was shown.
  void show(std::string title, std::string body, std::function<void(const Error&)> failed);

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();

  winutil::Platform* const platform_;
  std::mutex mu_;
  std::vector<Job> jobs_;
};

}  // namespace kb::app
