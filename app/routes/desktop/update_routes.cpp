#include "app/routes/desktop/update_routes.hpp"

#include "app/app.hpp"
#include "app/routes/state.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::app {
namespace {

// The installation's outcome shows in the update view and the event log, never in an
// answer; "no update to install" leaves no trace.
Task<void> install_in_background(Updater& u) { (void)co_await u.install(); }

Handler update_check_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    co_await a.updater().check();
    co_return state_reply(state(a));
  };
}

Handler update_apply_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    asio::co_spawn(co_await asio::this_coro::executor, install_in_background(a.updater()), asio::detached);
    co_await util::sleep_for(kApplyWait);
    co_return state_reply(state(a));
  };
}

}  // namespace

RouteRows update_routes(App& a) {
  return {
      {"/api/update/check", BodyUse::whole, update_check_route(a)},
      {"/api/update/apply", BodyUse::whole, update_apply_route(a)},
  };
}

}  // namespace kb::app
