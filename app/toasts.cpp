#include "app/toasts.hpp"

namespace kb::app {

Toasts::~Toasts() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) j.thread.join();
}

void Toasts::show(std::string title, std::string body, std::function<void(const Error&)> failed) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reap_locked();
  std::thread t([this, title = std::move(title), body = std::move(body), failed = std::move(failed), done] {
    auto shown = platform_->toast(title, body);
    if (!shown && failed) failed(shown.error());
    done->store(true, std::memory_order_release);
  });
  jobs_.push_back({std::move(t), std::move(done)});
}

// Joins the threads that have ended, so the list stays as long as the toasts on screen.
void Toasts::reap_locked() {
  std::erase_if(jobs_, [](Job& j) {
    if (!j.done->load(std::memory_order_acquire)) return false;
    j.thread.join();
    return true;
  });
}

}  // namespace kb::app
