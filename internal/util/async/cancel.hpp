// A caller's handle to stop work it started: cancel() may come from any thread; the work
// checks cancelled() between steps and registers actions that end what it is blocked in
// (a stream's reset, say), so it stops at once instead of at its next time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/util/error.hpp"

namespace kb::util {

class Cancel {
 public:
  Cancel() = default;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  // Sets the flag and runs every registered action once, on the calling thread.
  void cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      run.swap(actions_);
    }
    for (auto& [id, fn] : run) fn();
  }
  bool cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
  }

  // Registers `fn` for cancel(); runs it at once when the flag is already set. The id
  // (0 for an action already run) takes it back with remove().
  std::uint64_t on_cancel(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!cancelled_) {
        actions_.emplace(++next_, std::move(fn));
        return next_;
      }
    }
    fn();
    return 0;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    actions_.erase(id);
  }

  // The error of work stopped by a cancel, recognised by its code.
  static Error error() { return Error("context canceled", std::make_error_code(std::errc::operation_canceled)); }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> actions_;
};

// Keeps an action registered for the lifetime of the scope.
class OnCancel {
 public:
  OnCancel(Cancel* c, std::function<void()> fn) : c_(c), id_(c ? c->on_cancel(std::move(fn)) : 0) {}
  ~OnCancel() {
    if (c_ && id_) c_->remove(id_);
  }
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  Cancel* c_;
  std::uint64_t id_;
};

}  // namespace kb::util
