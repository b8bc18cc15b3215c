#include "app/routes/pairing/device_routes.hpp"

#include "app/app.hpp"
#include "app/routes/body.hpp"
#include "app/routes/state.hpp"

namespace kb::app {

namespace {

Handler devices_remove_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    if (auto removed = a.node().remove_paired(id); !removed) co_return Reply(removed.error());
    a.ack_notice(id);
    co_return state_reply(state(a));
  };
}

Handler devices_ack_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    a.ack_notice(id);
    co_return state_reply(state(a));
  };
}

}  // namespace

RouteRows device_routes(App& a) {
  return {
      {"/api/devices/remove", BodyUse::whole, devices_remove_route(a)},
      {"/api/devices/ack", BodyUse::whole, devices_ack_route(a)},
  };
}

}  // namespace kb::app
