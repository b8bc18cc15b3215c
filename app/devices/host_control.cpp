#include "app/devices/host_control.hpp"

#include <optional>

#include "app/app.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

namespace {

constexpr auto kDriverLimit = std::chrono::seconds(12);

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

void install_host_control(App& a) {
  a.node().set_control([&a](const node::Share& s, std::string cmd) { return host_control(a, s, std::move(cmd)); });
}

}  // namespace kb::app
