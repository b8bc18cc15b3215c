#include "app/desktop/toasts.hpp"

namespace kb::app {

void Toasts::show(std::string title, std::string body, std::function<void(const Error&)> failed) {
  (void)workers_->post(
      [platform = platform_, title = std::move(title), body = std::move(body), failed = std::move(failed)] {
        auto shown = platform->toast(title, body);
        if (!shown && failed) failed(shown.error());
      });
}

}  // namespace kb::app
