// Tasmota plugs, dimmers and sensors through the HTTP command interface ("/cm?cmnd=").
#include <cmath>

#include "internal/ctl/drivers.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::ctl {

using util::Json;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// "POWER", or "POWER" and a decimal number, at most 7 characters in all.
bool is_power_key(std::string_view k) {
  if (k == "POWER") return true;
  return k.size() <= 7 && k.starts_with("POWER") && all_digits(k.substr(5));
}

class Tasmota final : public Driver {
 public:
  Task<Outcome> get(Controller& c, const Device& d) override { co_return co_await read(c, d); }

  Task<Outcome> set(Controller& c, const Device& d, const Cmd& cmd) override {
    const std::string ch = cmd.ch.empty() ? "1" : cmd.ch;
    if (!all_digits(ch)) co_return Outcome{State{}, Error("bad channel")};
    std::vector<std::string> cmds;
    if (cmd.on) cmds.push_back("Power" + ch + (*cmd.on ? " On" : " Off"));
    if (cmd.bri) cmds.push_back("Dimmer " + std::to_string(*cmd.bri));
    if (!cmd.color.empty()) {
      if (cmd.color.size() != 7 || cmd.color[0] != '#' || !all_hex(cmd.color.substr(1))) {
        co_return Outcome{State{}, Error("bad color")};
      }
      cmds.push_back("Color " + cmd.color.substr(1));
    }
    if (cmds.empty()) co_return Outcome{State{}, Error("nothing to change")};
    for (const auto& one : cmds) {
      Json ignored;
      auto sent = command(c, d, one, ignored);
      auto r = co_await std::move(sent);
      if (!r) co_return switch_failure(r.error());
    }
    co_return co_await read(c, d);
  }

 private:
  // One command; the credentials, when a password is set, go in the query.
  static Task<Result<void>> command(Controller& c, const Device& d, std::string cmnd, Json& out) {
    std::vector<std::pair<std::string, std::string>> q{{"cmnd", std::move(cmnd)}};
    const auto pass = d.cfg.find("pass");
    if (pass != d.cfg.end() && !pass->second.empty()) {
      if (auto ok = c.check_mac(d); !ok) co_return fail(ok.error());
      const auto user = d.cfg.find("user");
      q.emplace_back("password", pass->second);
      q.emplace_back("user", user == d.cfg.end() || user->second.empty() ? "admin" : user->second);
    }
    auto ex =
        co_await http_json(*c.plain_client(), "GET", http_base(d) + "/cm?" + form_encode(q), std::nullopt, {}, &out);
    if (ex.err) co_return fail(*ex.err);
    if (ex.status >= 400) co_return fail(util::errorf("device answered HTTP %d", ex.status));
    co_return Result<void>{};
  }

  static Task<Outcome> read(Controller& c, const Device& d) {
    Json j;
    auto asked = command(c, d, "Status 0", j);
    auto r = co_await std::move(asked);
    if (!r) co_return switch_failure(r.error());
    if (!j.is_object() && !j.is_null()) {
      co_return switch_failure(Error("bad answer (HTTP 200): not an object"));
    }
    const Json& warning = member(j, "WARNING");
    if (warning.is_string() && util::ascii_lower(warning.get<std::string>()).find("password") != std::string::npos) {
      State s;
      s.type = "switch";
      s.need = "auth";
      s.err = warning.get<std::string>();
      co_return Outcome{std::move(s), err_need_password()};
    }
    State s;
    s.type = "switch";
    s.model = "Tasmota";
    const Json& status = member(j, "Status");
    const Json& dn = member(status, "DeviceName");
    if (dn.is_string() && !dn.get<std::string>().empty() && dn.get<std::string>() != "Tasmota") {
      s.model = "Tasmota " + dn.get<std::string>();
    }
    const Json& names = member(status, "FriendlyName");
    const Json& sts = member(j, "StatusSTS");
    std::vector<std::string> keys;
    if (sts.is_object()) {
      for (const auto& [k, v] : sts.items()) {
        if (is_power_key(k)) keys.push_back(k);
      }
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      Channel ch;
      ch.id = keys[k] == "POWER" ? "1" : keys[k].substr(5);
      ch.kind = "switch";
      const Json& v = sts[keys[k]];
      ch.on = v.is_string() && v.get<std::string>() == "ON";
      if (names.is_array() && k < names.size() && names[k].is_string()) ch.name = names[k].get<std::string>();
      s.channels.push_back(std::move(ch));
    }
    const Json& dimmer = member(sts, "Dimmer");
    if (dimmer.is_number() && s.channels.size() == 1) {
      Channel& ch = s.channels.front();
      ch.kind = "light";
      ch.bri = static_cast<std::int64_t>(std::trunc(num(dimmer).value_or(0)));
      s.type = "light";
      const Json& color = member(sts, "Color");
      if (color.is_string()) {
        const std::string& text = color.get_ref<const std::string&>();
        if (text.size() >= 6 && text.find(',') == std::string::npos && all_hex(text.substr(0, 6))) {
          ch.color = "#" + util::ascii_lower(text.substr(0, 6));
          ch.has_color = true;
        }
      }
    }
    const Json& sns = member(j, "StatusSNS");
    const Json& energy = member(sns, "ENERGY");
    if (energy.is_object()) {
      Meter m;
      m.id = "energy";
      m.total = true;
      m.w = num(member(energy, "Power"));
      m.kwh = num(member(energy, "Total"));
      m.v = num(member(energy, "Voltage"));
      s.meters.push_back(std::move(m));
      if (s.channels.empty()) s.type = "meter";
    }
    if (sns.is_object()) {
      for (const auto& [key, v] : sns.items()) {
        if (key == "ENERGY" || !v.is_object()) continue;
        for (auto [field, unit] : {std::pair{"Temperature", "°C"}, std::pair{"Humidity", "%"}}) {
          const Json& f = member(v, field);
          if (!f.is_number()) continue;
          Meter m;
          m.id = key + field;
          m.name = key;
          m.value = shortest_text(num(f).value_or(0));
          m.unit = unit;
          s.meters.push_back(std::move(m));
        }
      }
    }
    co_return Outcome{std::move(s), std::nullopt};
  }
};

}  // namespace

std::unique_ptr<Driver> make_tasmota_driver(Controller&) { return std::make_unique<Tasmota>(); }

}  // namespace kb::ctl
