// Desktop notifications off the caller's task: the platform's toast blocks until the
// notifier ends, so each one runs on the worker pool.
#pragma once

#include <functional>
#include <string>

#include "internal/util/async/worker_pool.hpp"
#include "internal/winutil/winutil.hpp"

namespace kb::app {

class Toasts {
 public:
  // Both outlive the toasts shown.
  Toasts(winutil::Platform* platform, util::WorkerPool* workers) : platform_(platform), workers_(workers) {}

  // Shows a toast and returns at once; `failed` gets the error, on a worker thread, when
  // none was shown. After the pool's shutdown nothing is shown.
  void show(std::string title, std::string body, std::function<void(const Error&)> failed);

 private:
  winutil::Platform* const platform_;
  util::WorkerPool* const workers_;
};

}  // namespace kb::app
