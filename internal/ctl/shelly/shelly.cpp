// Shelly relays, dimmers and meters: the first generation's resources ("/status",
// "/settings", "/relay/N") and the later generations' calls over HTTP GET ("/rpc/...").
#include <charconv>
#include <cmath>

#include "internal/ctl/drivers.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl {

using util::Json;

const Json& member(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? kNull : *it;
}

std::optional<double> num(const Json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return round_to(d, 2);
}

std::string http_base(const Device& d) {
  std::string b = "http://" + d.addr;
  if (d.port != 0 && d.port != 80) b += ":" + std::to_string(d.port);
  return b;
}

Outcome switch_failure(Error e) {
  State s;
  s.type = "switch";
  s.err = e.message();
  if (e.is(err_need_password())) s.need = "auth";
  return Outcome{std::move(s), std::move(e)};
}

std::string shortest_text(double v) {
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

namespace {

struct ShellyInfo {
  int gen = 1;
  std::string model;
};

std::optional<double> div_round(const Json& v, double by, int places) {
  auto n = num(v);
  if (!n) return std::nullopt;
  return round_to(*n / by, places);
}

bool is_decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class Shelly final : public Driver {
 public:
  Task<Outcome> get(Controller& c, const Device& d) override {
    auto detecting = detect(c, d);
    auto info = co_await std::move(detecting);
    if (!info) co_return switch_failure(info.error());
    co_return co_await read(c, d, *info);
  }

  Task<Outcome> set(Controller& c, const Device& d, const Cmd& cmd) override {
    auto detecting = detect(c, d);
    auto info = co_await std::move(detecting);
    if (!info) co_return switch_failure(info.error());
    if (!cmd.on && !cmd.bri) co_return Outcome{State{}, Error("nothing to change")};
    std::string ch = cmd.ch.empty() ? "0" : cmd.ch;
    const bool light = ch.starts_with("light:");
    if (light) ch = ch.substr(6);
    if (!is_decimal(ch)) co_return Outcome{State{}, Error("bad channel")};
    std::string url;
    if (info->gen >= 2) {
      std::vector<std::pair<std::string, std::string>> q;
      if (light && cmd.bri) q.emplace_back("brightness", std::to_string(*cmd.bri));
      q.emplace_back("id", ch);
      if (cmd.on) q.emplace_back("on", *cmd.on ? "true" : "false");
      url = http_base(d) + "/rpc/" + (light ? "Light.Set" : "Switch.Set") + "?" + form_encode(q);
    } else {
      if (!cmd.on) co_return Outcome{State{}, Error("nothing to change")};
      url = http_base(d) + "/relay/" + ch + "?turn=" + (*cmd.on ? "on" : "off");
    }
    Json ignored;
    auto ex = co_await request(c, d, url, &ignored);
    if (ex.err) co_return switch_failure(*ex.err);
    if (ex.status >= 400) co_return switch_failure(util::errorf("device answered HTTP %d", ex.status));
    co_return co_await read(c, d, *info);
  }

 private:
  // A GET with the device's credentials, after the MAC check when it has any.
  Task<Exchange> request(Controller& c, const Device& d, std::string url, Json* out) {
    httpc::Headers hdr;
    const auto pass = d.cfg.find("pass");
    if (pass != d.cfg.end() && !pass->second.empty()) {
      if (auto ok = c.check_mac(d); !ok) co_return Exchange{0, ok.error()};
      const auto user = d.cfg.find("user");
      hdr.emplace_back("Authorization",
                       basic_auth(user == d.cfg.end() || user->second.empty() ? "admin" : user->second, pass->second));
    }
    auto ex = co_await http_json(*c.plain_client(), "GET", std::move(url), std::nullopt, std::move(hdr), out);
    if (!ex.err && out && !out->is_object()) {
      if (!out->is_null())
        co_return Exchange{ex.status, util::errorf("bad answer (HTTP %d): not an object", ex.status)};
      *out = Json::object();
    }
    co_return ex;
  }

  Task<Result<ShellyInfo>> detect(Controller& c, const Device& d) {
    {
      std::lock_guard lk(mu_);
      if (auto it = cache_.find(d.addr); it != cache_.end()) co_return it->second;
    }
    Json j;
    auto ex = co_await http_json(*c.plain_client(), "GET", http_base(d) + "/shelly", std::nullopt, {}, &j);
    if (ex.err) co_return fail(*ex.err);
    ShellyInfo info;
    const Json& gen = member(j, "gen");
    if (gen.is_number() && gen.get<double>() >= 2) {
      info.gen = static_cast<int>(gen.get<double>());
      const Json& app = member(j, "app");
      const Json& model = member(j, "model");
      if (app.is_string() && !app.get<std::string>().empty()) {
        info.model = app.get<std::string>();
      } else if (model.is_string()) {
        info.model = model.get<std::string>();
      }
    } else if (const Json& type = member(j, "type"); type.is_string()) {
      info.model = type.get<std::string>();
    }
    std::lock_guard lk(mu_);
    cache_[d.addr] = info;
    co_return info;
  }

  Task<Outcome> read(Controller& c, const Device& d, const ShellyInfo& info) {
    const bool later = info.gen >= 2;
    Json status, config;
    auto ex = co_await request(c, d, http_base(d) + (later ? "/rpc/Shelly.GetStatus" : "/status"), &status);
    if (ex.err) co_return switch_failure(*ex.err);
    auto cfg = co_await request(c, d, http_base(d) + (later ? "/rpc/Shelly.GetConfig" : "/settings"), &config);
    if (cfg.err) config = Json::object();
    State s;
    s.type = "switch";
    s.model = "Shelly " + info.model;
    if (later) {
      read_later(status, config, s);
    } else {
      read_first(status, config, s);
    }
    co_return Outcome{std::move(s), std::nullopt};
  }

  static void read_first(const Json& status, const Json& settings, State& s) {
    const Json& names = member(settings, "relays");
    const Json& relays = member(status, "relays");
    const Json& meters = member(status, "meters");
    for (std::size_t j = 0; relays.is_array() && j < relays.size(); ++j) {
      Channel ch;
      ch.id = std::to_string(j);
      ch.kind = "switch";
      const Json& ison = member(relays[j], "ison");
      ch.on = ison.is_boolean() && ison.get<bool>();
      if (names.is_array() && j < names.size() && member(names[j], "name").is_string()) {
        ch.name = member(names[j], "name").get<std::string>();
      }
      if (meters.is_array() && j < meters.size()) {
        ch.w = num(member(meters[j], "power"));
        ch.kwh = div_round(member(meters[j], "total"), 60000, 3);
      }
      s.channels.push_back(std::move(ch));
    }
    const Json& em = member(status, "emeters");
    if (!em.is_array() || em.empty()) return;
    s.channels.clear();
    s.type = "meter";
    Meter total;
    total.id = "total";
    total.total = true;
    double w = 0, wh = 0;
    for (const auto& phase : em) {
      w += num(member(phase, "power")).value_or(0);
      wh += num(member(phase, "total")).value_or(0);
    }
    auto tp = num(member(status, "total_power"));
    total.w = tp ? *tp : round_to(w, 1);
    total.kwh = round_to(wh / 1000, 2);
    s.meters.push_back(std::move(total));
    for (std::size_t k = 0; k < em.size(); ++k) {
      Meter m;
      m.id = std::to_string(k);
      m.name = "L" + std::to_string(k + 1);
      m.w = num(member(em[k], "power"));
      m.v = num(member(em[k], "voltage"));
      m.kwh = div_round(member(em[k], "total"), 1000, 2);
      s.meters.push_back(std::move(m));
    }
  }

  static void read_later(const Json& status, const Json& config, State& s) {
    if (!status.is_object()) return;
    std::vector<std::string> keys;
    for (const auto& [k, v] : status.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      const Json& v = status[key];
      const Json& name = member(member(config, key), "name");
      const std::string nm = name.is_string() ? name.get<std::string>() : std::string();
      const Json& output = member(v, "output");
      if (key.starts_with("switch:") || key.starts_with("light:")) {
        const bool light = key.starts_with("light:");
        Channel ch;
        ch.id = light ? key : key.substr(7);
        ch.name = nm;
        ch.kind = light ? "light" : "switch";
        ch.on = output.is_boolean() && output.get<bool>();
        ch.w = num(member(v, "apower"));
        if (light) {
          if (auto b = num(member(v, "brightness"))) ch.bri = static_cast<std::int64_t>(std::trunc(*b));
        } else {
          ch.kwh = div_round(member(member(v, "aenergy"), "total"), 1000, 3);
        }
        s.channels.push_back(std::move(ch));
      } else if (key.starts_with("em:")) {
        Meter total;
        total.id = "total";
        total.total = true;
        total.w = num(member(v, "total_act_power"));
        s.meters.push_back(std::move(total));
        for (const char* phase : {"a", "b", "c"}) {
          Meter m;
          m.id = phase;
          m.name = std::string("L") + static_cast<char>('1' + (phase[0] - 'a'));
          m.w = num(member(v, std::string(phase) + "_act_power"));
          m.v = num(member(v, std::string(phase) + "_voltage"));
          s.meters.push_back(std::move(m));
        }
        if (s.channels.empty()) s.type = "meter";
      } else if (key.starts_with("emdata:")) {
        auto kwh = div_round(member(v, "total_act"), 1000, 2);
        if (kwh && !s.meters.empty()) s.meters.front().kwh = kwh;
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, ShellyInfo> cache_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Driver> make_shelly_driver(Controller&) { return std::make_unique<Shelly>(); }

}  // namespace kb::ctl
