#include "app/routes.hpp"

#include <array>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/state.hpp"
#include "app/web_files.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/node/text.hpp"
#include "internal/settings/request.hpp"

namespace kb::app {
namespace {

using util::Json;
using namespace std::chrono_literals;

constexpr auto kQuitDelay = 300ms;

Json ok() { return Json{{"ok", "1"}}; }

// Routes that answer "not available" until their work is built.
Handler later() {
  return [](Request&, Response&) -> Task<Reply> { co_return notAvailable(); };
}

Handler later_post_only() {
  return [](Request& req, Response&) -> Task<Reply> {
    if (req.method != "POST") co_return Reply(uerr("err.nofile", "POST required"));
    co_return notAvailable();
  };
}

Handler stateRoute(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.mark_polled();
    co_return stateReply(state(a));
  };
}

Handler settingsRoute(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    settings::RequestHooks hooks;
    hooks.clean_device_name = [](std::string_view n) { return node::CleanDeviceName(n); };
    hooks.check_relays = checkRelayText;
    auto applied = settings::apply_request_body(a.st(), *body, hooks);
    if (!applied) {
      const auto& r = applied.error();
      co_return Reply(r.code == "err.send" ? r.error : uerr(r.code, r.error));
    }
    if (applied->role_named) {
      if (a.st().Get().role == "host") {
        if (auto started = a.node().StartHost(); !started) {
          a.logev("error", "ev.hostfail", {}, "%s", started.error().message());
        }
      } else {
        a.node().StopHost();
      }
    }
    co_return stateReply(state(a));
  };
}

// A pairing link handed over by a second start (or pasted): it becomes the pending link.
Handler pairIncomingRoute(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    auto j = Json::parse(*body, nullptr, false);
    if (!j.is_object() || (j.contains("link") && !j["link"].is_string())) {
      co_return Reply(uerr("err.send", "invalid request body"));
    }
    auto set = a.setPending(j.value("link", ""));
    if (!set) {
      a.logev("error", "ev.pairfail", {}, "Pairing link rejected: %v", set.error().message());
      co_return Reply(set.error());
    }
    co_return stateReply(state(a));
  };
}

Handler i18nRoute() {
  return [](Request& req, Response& res) -> Task<Reply> {
    auto bytes = i18n::JSON(req.param("lang"));
    if (!bytes) co_return Reply(bytes.error());
    res.set("Content-Type", "application/json; charset=utf-8");
    res.body = std::string(*bytes);
    co_return Reply();
  };
}

Handler quitRoute(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto ex = co_await asio::this_coro::executor;
    auto self = a.shared_from_this();
    asio::co_spawn(
        ex,
        [self]() -> Task<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, kQuitDelay);
          co_await t.async_wait(use_tuple);
          self->requestQuit();
        },
        asio::detached);
    co_return Reply(ok());
  };
}

// The routes of the shares, transfers and received files, in their order.
constexpr std::array<std::string_view, 27> kRoutesV4{
    "/api/homes/refresh",    "/api/homes/rename",     "/api/ls",
    "/api/mkdir",            "/api/thumb",            "/api/file",
    "/api/download",         "/api/upload",           "/api/transfers/cancel",
    "/api/transfers/retry",  "/api/transfers/clear",  "/api/transfers/reveal",
    "/api/downloads/open",   "/api/downloads/browse", "/api/recv/set",
    "/api/downloads/set",    "/api/shares/add",       "/api/shares/pick",
    "/api/shares/add-device", "/api/shares/remove",   "/api/shares/rename",
    "/api/shares/open",      "/api/grants",           "/api/devices/inbox",
    "/api/received",         "/api/received/reveal",  "/api/lan/scan",
};

}  // namespace

Reply notAvailable() { return Reply(uerr("err.s.unsupported", "not available in this version")); }

std::shared_ptr<Router> routes(App& a) {
  auto r = std::make_shared<Router>(a.uiPort(), a.token());
  r->handleOther(handleIndex(a.token()));
  r->handleAPI("/api/ping", [](Request&, Response&) -> Task<Reply> { co_return Reply(ok()); });
  r->handleAPI("/api/i18n", i18nRoute());
  r->handleAPI("/api/state", stateRoute(a));
  r->handleAPI("/api/settings", settingsRoute(a));
  for (const char* path : {"/api/host/start", "/api/host/stop", "/api/pairing/start", "/api/pairing/stop",
                           "/api/pairing/email", "/api/pairing/qr.png", "/api/devices/remove", "/api/devices/ack",
                           "/api/recv/open", "/api/recv/browse"}) {
    r->handleAPI(path, later());
  }
  r->handleAPI("/api/pair/incoming", pairIncomingRoute(a));
  for (const char* path :
       {"/api/pair/dismiss", "/api/pair/confirm", "/api/hosts/select", "/api/hosts/remove", "/api/send/message"}) {
    r->handleAPI(path, later());
  }
  r->handleAPI("/api/send/file", later_post_only());
  for (auto path : kRoutesV4) {
    r->handleAPI(std::string(path), path == "/api/upload" ? later_post_only() : later());
  }
  for (const char* path : {"/api/messages/read", "/api/messages/reply", "/api/firewall/check", "/api/firewall/skip",
                           "/api/firewall/apply", "/api/dev/open", "/api/shares/device", "/api/ctl", "/api/ctl/login",
                           "/api/ctl/logout", "/api/ctl/cfg", "/api/ctl/rescan", "/api/update/check",
                           "/api/update/apply"}) {
    r->handleAPI(path, later());
  }
  r->handleAPI("/api/quit", quitRoute(a));
  return r;
}

}  // namespace kb::app
