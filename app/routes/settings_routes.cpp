#include "app/routes/settings_routes.hpp"

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/sources.hpp"
#include "app/routes/state.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/settings/request.hpp"

namespace kb::app {

Handler settings_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    settings::RequestHooks hooks;
    hooks.clean_device_name = [](std::string_view n) { return node::clean_device_name(n); };
    hooks.check_relays = check_relay_text;
    auto applied = settings::apply_request_body(a.st(), *body, hooks);
    if (!applied) {
      const auto& r = applied.error();
      co_return Reply(r.code == "err.send" ? r.error : uerr(r.code, r.error));
    }
    if (applied->role_named) {
      if (a.st().get().role == "host") {
        if (auto started = a.node().start_host(); !started) {
          a.logev("error", "ev.hostfail", {}, "%s", started.error().message());
        }
      } else {
        a.node().stop_host();
      }
    }
    co_return state_reply(state(a));
  };
}

}  // namespace kb::app
