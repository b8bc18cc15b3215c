#include "app/routes/pairing/hosts_routes.hpp"

#include "app/app.hpp"
#include "app/routes/body.hpp"
#include "app/routes/state.hpp"

namespace kb::app {

namespace {

Handler hosts_select_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    auto saved = a.st().update([&id](settings::Settings& s) { s.selected = id; });
    if (!saved) co_return Reply(saved.error());
    co_return state_reply(state(a));
  };
}

Handler hosts_remove_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    a.devp().close(id);
    auto saved = a.st().update([&id](settings::Settings& s) {
      std::erase_if(s.hosts, [&id](const settings::PairedHost& h) { return h.id == id; });
      if (s.selected == id) s.selected = s.hosts.empty() ? std::string() : s.hosts.front().id;
    });
    if (!saved) co_return Reply(saved.error());
    co_return state_reply(state(a));
  };
}

}  // namespace

RouteRows hosts_routes(App& a) {
  return {
      {"/api/hosts/select", BodyUse::whole, hosts_select_route(a)},
      {"/api/hosts/remove", BodyUse::whole, hosts_remove_route(a)},
  };
}

}  // namespace kb::app
