#include "app/routes/settings_routes.hpp"

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/state.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/settings/request.hpp"

namespace kb::app {

namespace {

// Checks a relay list text as the node reads it: fields split at blanks, tabs, line
// breaks and commas, each a multiaddr ending in "/p2p/" and the relay's peer id.
Result<void> check_relay_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find_first_of(" \t\r\n,", i);
    const std::string_view field = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    if (field.empty()) continue;
    auto ma = p2p::Multiaddr::parse(field);
    if (!ma) return fail(util::sprintf("invalid multiaddress %q: %v", field, ma.error()));
    const auto split = ma->split_peer();
    if (!split.second || !p2p::PeerId::from_bytes(*split.second)) {
      return fail("relay address must end with /p2p/RELAY_ID: invalid p2p multiaddr");
    }
  }
  return {};
}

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

}  // namespace

RouteRows settings_routes(App& a) {
  return {
      {"/api/settings", BodyUse::whole, settings_route(a)},
  };
}

}  // namespace kb::app
