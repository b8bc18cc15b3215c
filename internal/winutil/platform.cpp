#include "internal/winutil/winutil.hpp"

namespace kb::winutil {

void Platform::set_log_hook(LogHook hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

void Platform::log(std::string_view message) const {
  LogHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (hook) hook(message);
}

}  // namespace kb::winutil
