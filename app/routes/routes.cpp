#include "app/routes/routes.hpp"

#include <array>

#include "app/app.hpp"
#include "app/routes/chat_routes.hpp"
#include "app/errs.hpp"
#include "app/routes/qr.hpp"
#include "app/routes/recv_routes.hpp"
#include "app/routes/send_routes.hpp"
#include "app/routes/state.hpp"
#include "app/server/web_files.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/settings/detail/fields.hpp"
#include "internal/settings/request.hpp"
#include "internal/util/timeout.hpp"

namespace kb::app {
namespace {

using util::Json;
using namespace std::chrono_literals;

constexpr auto kQuitDelay = 300ms;
constexpr auto kPairLimit = 45s;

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

// Reads the text members of a JSON request body into `out`; a key matches exactly or else
// without regard to letter case, and unknown keys are ignored.
Result<void> readTexts(std::string_view body,
                       std::initializer_list<std::pair<std::string_view, std::string*>> out) {
  auto j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(uerr("err.send", "invalid request body"));
  std::vector<settings::detail::Field> fields;
  for (const auto& [name, dst] : out) {
    fields.push_back({name, [name, dst](const Json& v) -> Result<void> {
                        auto t = settings::detail::as_text(v, name);
                        if (!t) return std::unexpected(uerr("err.send", t.error()));
                        *dst = std::move(*t);
                        return {};
                      }});
  }
  return settings::detail::read_fields(j, fields, "request");
}

// The "id" of a body; a body that does not decode gives the empty id.
Task<std::string> bodyId(Request& req) {
  auto read = req.body();
  auto body = co_await std::move(read);
  std::string id;
  if (body) {
    std::string got;
    if (readTexts(*body, {{"id", &got}})) id = std::move(got);
  }
  co_return id;
}

Handler hostStartRoute(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto started = a.node().StartHost();
    if (!started) {
      const std::string msg = started.error().message();
      a.logev("error", "ev.hostfail", {}, "%s", msg);
      co_return Reply(uerr("err.sharingoff", msg));
    }
    (void)a.st().Update([](settings::Settings& s) { s.host_on = true; });
    co_return stateReply(state(a));
  };
}

Handler hostStopRoute(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.node().StopHost();
    (void)a.st().Update([](settings::Settings& s) { s.host_on = false; });
    co_return stateReply(state(a));
  };
}

Handler pairingStartRoute(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto started = a.node().StartPairing();
    if (!started) co_return Reply(uerr("err.sharingoff", started.error().message()));
    co_return stateReply(state(a));
  };
}

Handler pairingStopRoute(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.node().EndPairing();
    co_return stateReply(state(a));
  };
}

Handler devicesRemoveRoute(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = bodyId(req);
    const std::string id = co_await std::move(read);
    (void)a.node().RemovePaired(id);
    a.ackNotice(id);
    co_return stateReply(state(a));
  };
}

Handler devicesAckRoute(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = bodyId(req);
    const std::string id = co_await std::move(read);
    a.ackNotice(id);
    co_return stateReply(state(a));
  };
}

Handler pairDismissRoute(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.clearPending();
    co_return stateReply(state(a));
  };
}

Handler pairConfirmRoute(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string link, name;
    auto decoded = readTexts(*body, {{"link", &link}, {"name", &name}});
    if (!decoded) co_return Reply(decoded.error());
    auto op = util::with_timeout(a.pair(std::move(link), std::move(name)), kPairLimit,
                                 Error("pairing timed out"));
    auto paired = co_await std::move(op);
    if (!paired) co_return Reply(paired.error());
    if (paired->save_error) co_return Reply(*paired->save_error);
    a.clearPending();
    auto st = state(a);
    st.keys["justPaired"] = settings::to_json(paired->host);
    co_return stateReply(st);
  };
}

Handler hostsSelectRoute(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = bodyId(req);
    const std::string id = co_await std::move(read);
    (void)a.st().Update([&id](settings::Settings& s) { s.selected = id; });
    co_return stateReply(state(a));
  };
}

Handler hostsRemoveRoute(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = bodyId(req);
    const std::string id = co_await std::move(read);
    (void)a.st().Update([&id](settings::Settings& s) {
      std::erase_if(s.hosts, [&id](const settings::PairedHost& h) { return h.id == id; });
      if (s.selected == id) s.selected = s.hosts.empty() ? std::string() : s.hosts.front().id;
    });
    co_return stateReply(state(a));
  };
}

Handler sendMessageRoute(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string id, text;
    auto decoded = readTexts(*body, {{"id", &id}, {"text", &text}});
    if (!decoded) co_return Reply(decoded.error());
    auto home = a.target(id);
    if (!home) co_return Reply(home.error());
    auto send = a.node().SendMessage(home->id, home->addrs, std::move(text));
    auto reply = co_await std::move(send);
    if (!reply) co_return Reply(reply.error());
    co_return Reply(Json{{"reply", *reply}});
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
  r->handleAPI("/api/host/start", hostStartRoute(a));
  r->handleAPI("/api/host/stop", hostStopRoute(a));
  r->handleAPI("/api/pairing/start", pairingStartRoute(a));
  r->handleAPI("/api/pairing/stop", pairingStopRoute(a));
  r->handleAPI("/api/pairing/email", later());
  r->handleAPI("/api/pairing/qr.png", pairingQrRoute(a));
  r->handleAPI("/api/devices/remove", devicesRemoveRoute(a));
  r->handleAPI("/api/devices/ack", devicesAckRoute(a));
  r->handleAPI("/api/recv/open", recvOpenRoute(a));
  r->handleAPI("/api/recv/browse", recvBrowseRoute(a));
  r->handleAPI("/api/pair/incoming", pairIncomingRoute(a));
  r->handleAPI("/api/pair/dismiss", pairDismissRoute(a));
  r->handleAPI("/api/pair/confirm", pairConfirmRoute(a));
  r->handleAPI("/api/hosts/select", hostsSelectRoute(a));
  r->handleAPI("/api/hosts/remove", hostsRemoveRoute(a));
  r->handleAPI("/api/send/message", sendMessageRoute(a));
  r->handleAPI("/api/send/file", sendFileRoute(a));
  for (auto path : kRoutesV4) {
    r->handleAPI(std::string(path), path == "/api/upload" ? later_post_only() : later());
  }
  r->handleAPI("/api/messages/read", messagesReadRoute(a));
  r->handleAPI("/api/messages/reply", messagesReplyRoute(a));
  for (const char* path : {"/api/firewall/check", "/api/firewall/skip",
                           "/api/firewall/apply", "/api/dev/open", "/api/shares/device", "/api/ctl", "/api/ctl/login",
                           "/api/ctl/logout", "/api/ctl/cfg", "/api/ctl/rescan", "/api/update/check",
                           "/api/update/apply"}) {
    r->handleAPI(path, later());
  }
  r->handleAPI("/api/quit", quitRoute(a));
  return r;
}

}  // namespace kb::app
