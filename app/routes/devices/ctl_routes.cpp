#include "app/routes/devices/ctl_routes.hpp"

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/body.hpp"
#include "app/routes/routes.hpp"
#include "internal/ctl/ha/ha.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/node.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {

namespace {

constexpr auto kDriverLimit = std::chrono::seconds(12);
constexpr auto kSignInLimit = std::chrono::seconds(30);
constexpr auto kSignOutLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxCfgKey = 32;
constexpr std::size_t kMaxCfgValue = 4096;

// What the home-network state tells the control path: whether the computer is away
// from its home network, the outcome of each call, and the MAC recorded for a share.
struct HomeNetView {
  static bool away(App& a) { return a.home_net().other_network(); }
  static void note(App& a, const node::Share& s, const ctl::State& st, const std::optional<Error>& err) {
    a.home_net().note(err ? &*err : nullptr, s, st.err);
  }
  static std::string recorded_mac(App& a, const node::Share& s) {
    const HomeNetFile f = a.home_net().file();
    const auto it = f.devices.find(s.id);
    return it == f.devices.end() ? std::string() : it->second.mac;
  }
};

bool web_kind(std::string_view kind) { return kind == "ha" || kind == "hue" || kind == "camera"; }

ctl::State away_state(App& a, std::string_view kind) {
  ctl::State s;
  s.type = away_type(kind);
  s.err = "other_net";
  s.net = "other";
  s.ts = a.ctl().unix_now();
  return s;
}

// The driver call, ended after `limit` with a time-out error.
Task<ctl::Outcome> run_bounded(App& a, std::string kind, ctl::Device dev, ctl::Cmd cmd) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kDriverLimit);
  auto r = co_await (a.ctl().run(kind, std::move(dev), std::move(cmd)) || timer.async_wait(use_tuple));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  ctl::Outcome late;
  late.state.type = away_type(kind);
  late.state.ts = a.ctl().unix_now();
  late.err = Error("context deadline exceeded", std::make_error_code(std::errc::timed_out));
  co_return late;
}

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

}  // namespace

ctl::Device ctl_device(App& a, const node::Share& s) {
  ctl::Device d;
  d.id = s.id;
  d.addr = s.addr;
  const bool web = web_kind(s.ctl) && s.web > 0;
  d.port = web ? s.web : 0;
  d.cfg = s.ctl_cfg;
  if (web && s.tls) {
    auto it = d.cfg.find("https");
    if (it == d.cfg.end() || it->second.empty()) d.cfg["https"] = "1";
  }
  d.save_cfg = [&a, id = s.id](ctl::Config keys) {
    // Only the driver's own keys go onto the configuration as it is stored now.
    (void)a.node().edit_share_ctl_cfg(id, [&](std::map<std::string, std::string>& stored) {
      for (auto& [k, v] : keys) {
        if (v.empty()) {
          stored.erase(k);
        } else {
          stored[k] = std::move(v);
        }
      }
    });
  };
  d.recorded_mac = HomeNetView::recorded_mac(a, s);
  return d;
}

Task<Result<std::string>> host_control(App& a, const node::Share& s, std::string raw) {
  util::Json j;
  if (!raw.empty() && raw != "null") {
    auto parsed = util::parse_json(raw);
    if (!parsed) co_return fail(parsed.error());
    j = std::move(*parsed);
  }
  auto cmd = ctl::cmd_from_json(j);
  if (!cmd) co_return fail(cmd.error());
  if (HomeNetView::away(a)) co_return util::dump_compact(ctl::to_json(away_state(a, s.ctl)));
  auto running = run_bounded(a, s.ctl, ctl_device(a, s), std::move(*cmd));
  ctl::Outcome out = co_await std::move(running);
  HomeNetView::note(a, s, out.state, out.err);
  if (out.err && HomeNetView::away(a)) co_return util::dump_compact(ctl::to_json(away_state(a, s.ctl)));
  if (out.err) {
    if (out.state.err.empty()) out.state.err = out.err->message();
    a.logev("warn", "", {}, "[CTL] %s %s: %v", s.id, s.ctl, *out.err);
  }
  co_return util::dump_compact(ctl::to_json(out.state));
}

node::ControlFunc host_control_func(App& a) {
  return [&a](const node::Share& s, std::string cmd) { return host_control(a, s, std::move(cmd)); };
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

namespace {

Error ctl_deadline_error() { return Error("context deadline exceeded", std::make_error_code(std::errc::timed_out)); }

Task<Result<void>> ha_sign_out(App& a, ctl::Device d) {
  co_await ctl::ha_logout(a.ctl(), std::move(d));
  co_return Result<void>{};
}

}  // namespace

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
    auto signing = util::with_timeout(
        ctl::ha_login(a.ctl(), ctl_device(a, *share), texts[0], texts[1], texts[2], texts[3]), kSignInLimit,
        ctl_deadline_error());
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
    auto signing_out = util::with_timeout(ha_sign_out(a, ctl_device(a, *share)), kSignOutLimit, ctl_deadline_error());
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

}  // namespace kb::app
