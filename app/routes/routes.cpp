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
  return [](Request&, Response&) -> Task<Reply> { co_return not_available(); };
}

Handler later_post_only() {
  return [](Request& req, Response&) -> Task<Reply> {
    if (req.method != "POST") co_return Reply(uerr("err.nofile", "POST required"));
    co_return not_available();
  };
}

Handler state_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.mark_polled();
    co_return state_reply(state(a));
  };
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

// Reads the text members of a JSON request body into `out`; a key matches exactly or else
// without regard to letter case, and unknown keys are ignored.
Result<void> read_texts(std::string_view body,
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
Task<std::string> body_id(Request& req) {
  auto read = req.body();
  auto body = co_await std::move(read);
  std::string id;
  if (body) {
    std::string got;
    if (read_texts(*body, {{"id", &got}})) id = std::move(got);
  }
  co_return id;
}

Handler host_start_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto started = a.node().start_host();
    if (!started) {
      const std::string msg = started.error().message();
      a.logev("error", "ev.hostfail", {}, "%s", msg);
      co_return Reply(uerr("err.sharingoff", msg));
    }
    (void)a.st().update([](settings::Settings& s) { s.host_on = true; });
    co_return state_reply(state(a));
  };
}

Handler host_stop_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.node().stop_host();
    (void)a.st().update([](settings::Settings& s) { s.host_on = false; });
    co_return state_reply(state(a));
  };
}

Handler pairing_start_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto started = a.node().start_pairing();
    if (!started) co_return Reply(uerr("err.sharingoff", started.error().message()));
    co_return state_reply(state(a));
  };
}

Handler pairing_stop_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.node().end_pairing();
    co_return state_reply(state(a));
  };
}

Handler devices_remove_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    (void)a.node().remove_paired(id);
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

Handler pair_dismiss_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.clear_pending();
    co_return state_reply(state(a));
  };
}

Handler pair_confirm_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string link, name;
    auto decoded = read_texts(*body, {{"link", &link}, {"name", &name}});
    if (!decoded) co_return Reply(decoded.error());
    // The limit goes to the node, so that a connection it cuts short still answers with
    // the node's own error.
    auto op = a.pair(std::move(link), std::move(name), Clock::now() + kPairLimit);
    auto paired = co_await std::move(op);
    if (!paired) co_return Reply(paired.error());
    if (paired->save_error) co_return Reply(*paired->save_error);
    a.clear_pending();
    auto st = state(a);
    st.keys["justPaired"] = settings::to_json(paired->host);
    co_return state_reply(st);
  };
}

Handler hosts_select_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    (void)a.st().update([&id](settings::Settings& s) { s.selected = id; });
    co_return state_reply(state(a));
  };
}

Handler hosts_remove_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    (void)a.st().update([&id](settings::Settings& s) {
      std::erase_if(s.hosts, [&id](const settings::PairedHost& h) { return h.id == id; });
      if (s.selected == id) s.selected = s.hosts.empty() ? std::string() : s.hosts.front().id;
    });
    co_return state_reply(state(a));
  };
}

Handler send_message_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string id, text;
    auto decoded = read_texts(*body, {{"id", &id}, {"text", &text}});
    if (!decoded) co_return Reply(decoded.error());
    auto home = a.target(id);
    if (!home) co_return Reply(home.error());
    auto send = a.node().send_message(home->id, home->addrs, std::move(text));
    auto reply = co_await std::move(send);
    if (!reply) co_return Reply(reply.error());
    co_return Reply(Json{{"reply", *reply}});
  };
}

// A pairing link handed over by a second start (or pasted): it becomes the pending link.
Handler pair_incoming_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string link;
    auto decoded = read_texts(*body, {{"link", &link}});
    if (!decoded) co_return Reply(decoded.error());
    auto set = a.set_pending(link);
    if (!set) {
      a.logev("error", "ev.pairfail", {}, "Pairing link rejected: %v", set.error().message());
      co_return Reply(set.error());
    }
    co_return state_reply(state(a));
  };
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

Reply not_available() { return Reply(uerr("err.s.unsupported", "not available in this version")); }

std::shared_ptr<Router> routes(App& a) {
  auto r = std::make_shared<Router>(a.ui_port(), a.token());
  r->handle_other(handle_index(a.token()));
  r->handle_api("/api/ping", [](Request&, Response&) -> Task<Reply> { co_return Reply(ok()); });
  r->handle_api("/api/i18n", i18n_route());
  r->handle_api("/api/state", state_route(a));
  r->handle_api("/api/settings", settings_route(a));
  r->handle_api("/api/host/start", host_start_route(a));
  r->handle_api("/api/host/stop", host_stop_route(a));
  r->handle_api("/api/pairing/start", pairing_start_route(a));
  r->handle_api("/api/pairing/stop", pairing_stop_route(a));
  r->handle_api("/api/pairing/email", later());
  r->handle_api("/api/pairing/qr.png", pairing_qr_route(a));
  r->handle_api("/api/devices/remove", devices_remove_route(a));
  r->handle_api("/api/devices/ack", devices_ack_route(a));
  r->handle_api("/api/recv/open", recv_open_route(a));
  r->handle_api("/api/recv/browse", recv_browse_route(a));
  r->handle_api("/api/pair/incoming", pair_incoming_route(a));
  r->handle_api("/api/pair/dismiss", pair_dismiss_route(a));
  r->handle_api("/api/pair/confirm", pair_confirm_route(a));
  r->handle_api("/api/hosts/select", hosts_select_route(a));
  r->handle_api("/api/hosts/remove", hosts_remove_route(a));
  r->handle_api("/api/send/message", send_message_route(a));
  r->handle_api("/api/send/file", send_file_route(a));
  for (auto path : kRoutesV4) {
    r->handle_api(std::string(path), path == "/api/upload" ? later_post_only() : later());
  }
  r->handle_api("/api/messages/read", messages_read_route(a));
  r->handle_api("/api/messages/reply", messages_reply_route(a));
  for (const char* path : {"/api/firewall/check", "/api/firewall/skip",
                           "/api/firewall/apply", "/api/dev/open", "/api/shares/device", "/api/ctl", "/api/ctl/login",
                           "/api/ctl/logout", "/api/ctl/cfg", "/api/ctl/rescan", "/api/update/check",
                           "/api/update/apply"}) {
    r->handle_api(path, later());
  }
  r->handle_api("/api/quit", quit_route(a));
  return r;
}

}  // namespace kb::app
