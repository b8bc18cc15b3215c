#include "app/routes/files/host_routes.hpp"

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/state.hpp"

namespace kb::app {

namespace {

Handler host_start_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto started = a.node().start_host();
    if (!started) {
      const std::string msg = started.error().message();
      a.logev("error", "ev.hostfail", {}, "%s", msg);
      co_return Reply(uerr("err.sharingoff", msg));
    }
    // Sharing runs now; the answer tells that the next start will not share.
    auto saved = a.st().update([](settings::Settings& s) { s.host_on = true; });
    if (!saved) co_return Reply(saved.error());
    co_return state_reply(state(a));
  };
}

Handler host_stop_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.node().stop_host();
    auto saved = a.st().update([](settings::Settings& s) { s.host_on = false; });
    if (!saved) co_return Reply(saved.error());
    co_return state_reply(state(a));
  };
}

}  // namespace

RouteRows host_routes(App& a) {
  return {
      {"/api/host/start", BodyUse::whole, host_start_route(a)},
      {"/api/host/stop", BodyUse::whole, host_stop_route(a)},
  };
}

}  // namespace kb::app
