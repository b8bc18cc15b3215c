#include "app/routes/core_routes.hpp"

#include "app/app.hpp"
#include "app/routes/state.hpp"
#include "internal/i18n/i18n.hpp"

namespace kb::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuitDelay = 300ms;

util::Json ok() { return util::Json{{"ok", "1"}}; }

Handler ping_route() {
  return [](Request&, Response&) -> Task<Reply> { co_return Reply(ok()); };
}

Handler i18n_route() {
  return [](Request& req, Response& res) -> Task<Reply> {
    auto bytes = i18n::JSON(req.param("lang"));
    if (!bytes) co_return Reply(bytes.error());
    res.set("Content-Type", "application/json; charset=utf-8");
    res.body = std::string(*bytes);
    co_return Reply();
  };
}

Handler state_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.mark_polled();
    co_return state_reply(state(a));
  };
}

Handler quit_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto ex = co_await asio::this_coro::executor;
    auto self = a.shared_from_this();
    asio::co_spawn(
        ex,
        [self]() -> Task<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, kQuitDelay);
          co_await t.async_wait(use_tuple);
          self->request_quit();
        },
        asio::detached);
    co_return Reply(ok());
  };
}

}  // namespace

RouteRows core_routes(App& a) {
  return {
      {"/api/ping", BodyUse::whole, ping_route()},
      {"/api/i18n", BodyUse::whole, i18n_route()},
      {"/api/state", BodyUse::whole, state_route(a)},
  };
}

RouteRows quit_routes(App& a) {
  return {
      {"/api/quit", BodyUse::whole, quit_route(a)},
  };
}

}  // namespace kb::app
