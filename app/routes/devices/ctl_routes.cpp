#include "app/routes/devices/ctl_routes.hpp"

#include "app/app.hpp"
#include "app/devices/host_control.hpp"
#include "app/errs.hpp"
#include "app/routes/body.hpp"
#include "internal/ctl/ha/ha.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/node.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {

namespace {

constexpr auto kSignInLimit = std::chrono::seconds(30);
constexpr auto kSignOutLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxCfgKey = 32;
constexpr std::size_t kMaxCfgValue = 4096;

// This computer's device share with that id.
std::optional<node::Share> own_share(App& a, std::string_view id) {
  for (auto& s : a.node().list_shares()) {
    if (s.id == id && s.is_device()) return s;
  }
  return std::nullopt;
}

Result<std::string> text_field(const util::Json& body, std::string_view name) {
  const util::Json& v = body_member(body, name);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return fail(uerr("err.generic", "\"" + std::string(name) + "\" must be a text"));
  return v.get<std::string>();
}

// How a failed control request reads on the page: a home that could not reach its
// device, a home too old for control, else the share protocol's codes.
Error ctl_error(const Error& e) {
  if (const auto se = node::as_share_error(e)) {
    if (se->code == "io_error") return uerr("err.dev.unreached", e);
    if (se->code == "unsupported") return uerr("err.ctl.old", e);
  }
  return uerr(share_err_code(e), e);
}

constexpr auto kCtlRouteLimit = std::chrono::seconds(50);

Error ctl_deadline() { return Error("context deadline exceeded", std::make_error_code(std::errc::timed_out)); }

Task<Result<std::string>> home_control(App& a, std::string home, std::string share_id, std::string cmd) {
  if (!a.homes().remote_share(home, share_id)) {
    co_return fail(uerr("err.s.forbidden", "device not shared with this computer"));
  }
  auto t = a.target(home);
  if (!t) co_return fail(t.error());
  auto call = util::with_timeout(a.node().control(t->id, std::move(t->addrs), std::move(share_id), std::move(cmd)),
                                 kCtlRouteLimit, ctl_deadline());
  auto state = co_await std::move(call);
  if (!state) co_return fail(ctl_error(state.error()));
  co_return std::move(*state);
}

Task<Result<std::string>> own_control(App& a, std::string share_id, std::string cmd) {
  auto share = own_share(a, share_id);
  if (!share || share->ctl.empty()) co_return fail(uerr("err.s.forbidden", "unknown device"));
  auto call = util::with_timeout(host_control(a, *share, std::move(cmd)), kCtlRouteLimit, ctl_deadline());
  auto state = co_await std::move(call);
  if (!state) co_return fail(ctl_error(state.error()));
  co_return std::move(*state);
}

// A body that names a share in "s".
struct ShareBody {
  util::Json body;
  std::string s;
};

Task<Result<ShareBody>> read_share_body(Request& req) {
  auto reading = read_object_body(req);
  auto body = co_await std::move(reading);
  if (!body) co_return fail(body.error());
  auto s = text_field(*body, "s");
  if (!s) co_return fail(s.error());
  co_return ShareBody{std::move(*body), std::move(*s)};
}

Handler ctl_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto reading = req.body();
    auto text = co_await std::move(reading);
    if (!text) co_return Reply(uerr("err.generic", text.error()));
    auto body = object_body(*text);
    if (!body) co_return Reply(body.error());
    auto h = text_field(*body, "h");
    auto s = text_field(*body, "s");
    if (!h) co_return Reply(h.error());
    if (!s) co_return Reply(s.error());
    // The command goes on exactly as the page wrote it.
    std::string cmd(util::raw_member(*text, "cmd").value_or(""));
    if (cmd == "null") cmd.clear();
    auto running = h->empty() ? own_control(a, *s, std::move(cmd)) : home_control(a, *h, *s, std::move(cmd));
    auto state = co_await std::move(running);
    if (!state) co_return Reply(state.error());
    Reply r;
    r.text = std::move(*state);
    co_return r;
  };
}

Task<Result<void>> ha_sign_out(App& a, ctl::Device d) {
  co_await ctl::ha_logout(a.ctl(), std::move(d));
  co_return Result<void>{};
}

Handler ctl_login_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto reading = read_share_body(req);
    auto in = co_await std::move(reading);
    if (!in) co_return Reply(in.error());
    std::string texts[4];  // user, pass, flow, code
    const char* names[4] = {"user", "pass", "flow", "code"};
    for (int i = 0; i < 4; ++i) {
      auto t = text_field(in->body, names[i]);
      if (!t) co_return Reply(t.error());
      texts[i] = std::move(*t);
    }
    auto share = own_share(a, in->s);
    if (!share || share->ctl != "ha") co_return Reply(uerr("err.s.forbidden", "unknown device"));
    auto signing =
        util::with_timeout(ctl::ha_login(a.ctl(), ctl_device(a, *share), texts[0], texts[1], texts[2], texts[3]),
                           kSignInLimit, ctl_deadline());
    auto result = co_await std::move(signing);
    if (!result) {
      a.logev("warn", "", {}, "[CTL] %s HA sign-in: could not reach Home Assistant", share->id);
      co_return Reply(uerr("err.dev.unreached", result.error()));
    }
    a.logev("info", "", {}, "[CTL] %s HA sign-in ok=%v", share->id, result->ok);
    co_return Reply(ctl::to_json(*result));
  };
}

Handler ctl_logout_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto reading = read_share_body(req);
    auto in = co_await std::move(reading);
    if (!in) co_return Reply(in.error());
    auto share = own_share(a, in->s);
    if (!share) co_return Reply(uerr("err.s.forbidden", "unknown device"));
    auto signing_out = util::with_timeout(ha_sign_out(a, ctl_device(a, *share)), kSignOutLimit, ctl_deadline());
    (void)co_await std::move(signing_out);
    co_return Reply(util::Json{{"ok", true}});
  };
}

Handler ctl_cfg_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto reading = read_share_body(req);
    auto in = co_await std::move(reading);
    if (!in) co_return Reply(in.error());
    const util::Json& cfg = body_member(in->body, "cfg");
    if (!cfg.is_null() && !cfg.is_object()) co_return Reply(uerr("err.generic", "\"cfg\" must be an object"));
    for (const auto& [k, v] : cfg.items()) {
      if (!v.is_string()) co_return Reply(uerr("err.generic", "\"cfg\" values must be texts"));
    }
    auto share = own_share(a, in->s);
    if (!share) co_return Reply(uerr("err.s.forbidden", "unknown device"));
    std::map<std::string, std::string> next = share->ctl_cfg;
    for (const auto& [k, v] : cfg.items()) {
      const auto& value = v.get_ref<const std::string&>();
      if (k.size() > kMaxCfgKey || value.size() > kMaxCfgValue) continue;
      if (value.empty()) {
        next.erase(k);
      } else {
        next[k] = value;
      }
    }
    if (auto saved = a.node().set_share_ctl_cfg(share->id, std::move(next)); !saved) co_return Reply(saved.error());
    co_return Reply(util::Json{{"ok", true}});
  };
}

}  // namespace

RouteRows ctl_routes(App& a) {
  return {
      {"/api/ctl", BodyUse::whole, ctl_route(a)},
      {"/api/ctl/login", BodyUse::whole, ctl_login_route(a)},
      {"/api/ctl/logout", BodyUse::whole, ctl_logout_route(a)},
      {"/api/ctl/cfg", BodyUse::whole, ctl_cfg_route(a)},
  };
}

}  // namespace kb::app
