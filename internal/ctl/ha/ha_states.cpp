// The Home Assistant driver: every read fetches all entity states, picks the ones to
// show and makes one tile of them; every command is one service call and a fresh read.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/ctl/drivers.hpp"
#include "internal/ctl/ha/ha.hpp"
#include "internal/ctl/hue/hue.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::ctl {

using util::Json;

namespace {

constexpr std::size_t kHaAutoPick = 16;
constexpr int kHaNotPicked = 9;

// A JSON number, or a text that reads as one (NaN is none).
std::optional<double> ha_fnum(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(out)) return std::nullopt;
  return out;
}

std::vector<std::string> ha_strings(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string ha_domain(const std::string& entity_id) { return entity_id.substr(0, entity_id.find('.')); }

std::string ha_name(const ha::EntityState& e) {
  const std::string n = ha::text_member(e.attributes, "friendly_name");
  return n.empty() ? e.entity_id : n;
}

int ha_rank(const ha::EntityState& e) {
  const std::string dom = ha_domain(e.entity_id);
  if (dom == "climate") return 0;
  if (dom == "light") return 1;
  if (dom == "switch") return 2;
  if (dom == "sensor") {
    const std::string dc = ha::text_member(e.attributes, "device_class");
    if (dc == "power" || dc == "energy" || dc == "temperature") return 3;
  }
  return kHaNotPicked;
}

// Modes as the tile names them.
std::string ha_shown_mode(const std::string& m) {
  if (m == "fan_only") return "fan";
  if (m == "heat_cool") return "auto";
  return m;
}

bool ha_signed_in(const Device& d) {
  for (const char* k : {"token", "refresh"}) {
    if (auto it = d.cfg.find(k); it != d.cfg.end() && !it->second.empty()) return true;
  }
  return false;
}

Thermo ha_thermo(const ha::EntityState& e) {
  const Json& a = e.attributes;
  Thermo t;
  t.on = e.state != "off" && e.state != "unavailable";
  t.min = ha_fnum(member(a, "min_temp")).value_or(7);
  t.max = ha_fnum(member(a, "max_temp")).value_or(35);
  const double step = ha_fnum(member(a, "target_temp_step")).value_or(0);
  t.step = step > 0 ? step : 0.5;
  t.set = ha_fnum(member(a, "temperature")).value_or(0);
  t.room = ha_fnum(member(a, "current_temperature"));
  if (t.on) t.mode = ha_shown_mode(e.state);
  std::vector<std::string> modes;
  for (const auto& m : ha_strings(member(a, "hvac_modes"))) {
    if (m != "off") modes.push_back(ha_shown_mode(m));
  }
  if (!modes.empty()) t.modes = std::move(modes);
  if (auto fans = ha_strings(member(a, "fan_modes")); !fans.empty()) t.fans = std::move(fans);
  t.fan = ha::text_member(a, "fan_mode");
  const std::string action = ha::text_member(a, "hvac_action");
  t.running = action == "heating" || action == "cooling";
  return t;
}

Channel ha_channel(const ha::EntityState& e, const std::string& dom) {
  Channel ch;
  ch.id = e.entity_id;
  ch.name = ha_name(e);
  ch.on = e.state == "on";
  if (dom == "binary_sensor") {
    ch.kind = "switch";
    ch.ro = true;
    return ch;
  }
  ch.kind = dom == "light" ? "light" : "switch";
  ch.ro = e.state == "unavailable";
  if (dom != "light") return ch;
  const Json& a = e.attributes;
  const auto modes = ha_strings(member(a, "supported_color_modes"));
  if (auto b = ha_fnum(member(a, "brightness"))) {
    ch.bri = static_cast<std::int64_t>(std::round(*b / 2.55));
  } else if (!modes.empty() && !(modes.size() == 1 && modes[0] == "onoff")) {
    ch.bri = 0;
  }
  ch.has_color = std::any_of(modes.begin(), modes.end(), [](const std::string& m) {
    return m == "rgb" || m == "rgbw" || m == "rgbww" || m == "hs" || m == "xy";
  });
  const Json& rgb = member(a, "rgb_color");
  if (rgb.is_array() && rgb.size() >= 3 && rgb[0].is_number() && rgb[1].is_number() && rgb[2].is_number()) {
    auto part = [&](int i) { return static_cast<std::int64_t>(rgb[i].get<double>()); };
    ch.color = util::sprintf("#%02x%02x%02x", part(0), part(1), part(2));
  }
  return ch;
}

Meter ha_meter(const ha::EntityState& e) {
  Meter m;
  m.id = e.entity_id;
  m.name = ha_name(e);
  m.value = e.state;
  m.unit = ha::text_member(e.attributes, "unit_of_measurement");
  const auto n = ha_fnum(Json(e.state));
  if (!n) return m;
  if (m.unit == "W" || m.unit == "kW" || m.unit == "kWh") {
    if (m.unit == "W") m.w = *n;
    if (m.unit == "kW") m.w = *n * 1000;
    if (m.unit == "kWh") m.kwh = *n;
    m.value.clear();
    m.unit.clear();
  } else {
    m.value = shortest_text(round_to(*n, 1));
  }
  return m;
}

Task<Result<std::vector<ha::EntityState>>> ha_read_states(Controller& c, const Device& d) {
  Json answer;
  auto asking = ha::api(c, d, "GET", "/api/states", std::nullopt, &answer);
  Exchange ex = co_await std::move(asking);
  if (ex.err) co_return fail(*ex.err);
  co_return ha::states_of(answer);
}

// The service call that a command without a channel makes of the first climate entity.
std::optional<std::pair<std::string, Json>> ha_climate_call(const std::vector<ha::EntityState>& picked,
                                                            const Cmd& cmd) {
  auto it = std::find_if(picked.begin(), picked.end(),
                         [](const ha::EntityState& e) { return e.entity_id.starts_with("climate."); });
  if (it == picked.end()) return std::nullopt;
  Json data{{"entity_id", it->entity_id}};
  if (cmd.power) return std::pair{std::string(*cmd.power ? "climate.turn_on" : "climate.turn_off"), data};
  if (cmd.set) {
    data["temperature"] = *cmd.set;
    return std::pair{std::string("climate.set_temperature"), data};
  }
  if (!cmd.mode.empty()) {
    std::string mode = cmd.mode;
    for (const auto& m : ha_strings(member(it->attributes, "hvac_modes"))) {
      if (ha_shown_mode(m) == cmd.mode) {
        mode = m;
        break;
      }
    }
    data["hvac_mode"] = mode;
    return std::pair{std::string("climate.set_hvac_mode"), data};
  }
  if (!cmd.fan.empty()) {
    data["fan_mode"] = cmd.fan;
    return std::pair{std::string("climate.set_fan_mode"), data};
  }
  return std::nullopt;
}

class HomeAssistant final : public Driver {
 public:
  Task<Outcome> get(Controller& c, const Device& d) override {
    State s;
    s.type = "switch";
    s.model = "Home Assistant";
    if (!ha_signed_in(d)) {
      s.need = "login";
      co_return Outcome{std::move(s), std::nullopt};
    }
    auto reading = ha_read_states(c, d);
    auto all = co_await std::move(reading);
    if (!all) {
      if (!all.error().is(err_need_password())) co_return Outcome{std::move(s), all.error()};
      s.need = "login";
      s.err = "auth";
      co_return Outcome{std::move(s), std::nullopt};
    }
    co_return Outcome{ha::state_of(ha::pick(d, *all)), std::nullopt};
  }

  Task<Outcome> set(Controller& c, const Device& d, const Cmd& cmd) override {
    if (!ha_signed_in(d)) {
      State s;
      s.type = "switch";
      s.need = "login";
      co_return Outcome{std::move(s), std::nullopt};
    }
    auto reading = ha_read_states(c, d);
    auto all = co_await std::move(reading);
    if (!all) co_return Outcome{State{}, all.error()};
    const auto picked = ha::pick(d, *all);
    std::optional<std::pair<std::string, Json>> todo;
    if (!cmd.ch.empty()) {
      auto it =
          std::find_if(picked.begin(), picked.end(), [&](const ha::EntityState& e) { return e.entity_id == cmd.ch; });
      if (it == picked.end()) co_return Outcome{State{}, Error("unknown entity")};
      const std::string dom = ha_domain(cmd.ch);
      const bool off = cmd.on && !*cmd.on;
      Json data{{"entity_id", cmd.ch}};
      if (dom == "light" && !off) {
        if (cmd.bri) data["brightness_pct"] = std::clamp<std::int64_t>(*cmd.bri, 1, 100);
        if (auto rgb = hue::parse_hex(cmd.color)) {
          data["rgb_color"] = Json::array({(*rgb >> 16) & 0xFF, (*rgb >> 8) & 0xFF, *rgb & 0xFF});
        }
      }
      if (dom != "binary_sensor" && dom != "sensor") todo = std::pair{dom + (off ? ".turn_off" : ".turn_on"), data};
    } else {
      todo = ha_climate_call(picked, cmd);
    }
    if (todo) {
      auto calling = ha::call(c, d, todo->first, todo->second);
      auto done = co_await std::move(calling);
      if (!done) co_return Outcome{State{}, done.error()};
    }
    co_return co_await get(c, d);
  }

  ha::Tokens tokens;
};

}  // namespace

namespace ha {

Tokens& tokens(Controller& c) {
  if (auto* d = dynamic_cast<HomeAssistant*>(c.driver("ha"))) return d->tokens;
  static Tokens unfiled;  // a controller without the driver (never in the program)
  return unfiled;
}

std::vector<EntityState> states_of(const Json& answer) {
  std::vector<EntityState> out;
  if (!answer.is_array()) return out;
  for (const auto& item : answer) {
    EntityState e;
    e.entity_id = ha::text_member(item, "entity_id");
    e.state = ha::text_member(item, "state");
    e.attributes = member(item, "attributes");
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<EntityState> pick(const Device& d, const std::vector<EntityState>& all) {
  std::vector<EntityState> out;
  auto it = d.cfg.find("entities");
  const std::string_view wanted = it == d.cfg.end() ? std::string_view() : util::trim_space(it->second);
  if (!wanted.empty()) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = wanted.find(',', from);
      const std::string_view id =
          util::trim_space(wanted.substr(from, comma == std::string_view::npos ? comma : comma - from));
      auto found = std::find_if(all.begin(), all.end(), [&](const EntityState& e) { return e.entity_id == id; });
      if (found != all.end()) out.push_back(*found);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    return out;
  }
  for (const auto& e : all) {
    if (ha_rank(e) < kHaNotPicked && e.state != "unavailable") out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const EntityState& a, const EntityState& b) {
    const int ra = ha_rank(a), rb = ha_rank(b);
    return ra != rb ? ra < rb : a.entity_id < b.entity_id;
  });
  if (out.size() > kHaAutoPick) out.resize(kHaAutoPick);
  return out;
}

State state_of(const std::vector<EntityState>& picked) {
  State s;
  s.type = "switch";
  s.model = "Home Assistant";
  for (const auto& e : picked) {
    const std::string dom = ha_domain(e.entity_id);
    if (dom == "climate") {
      if (s.thermo) continue;
      s.thermo = ha_thermo(e);
      s.model = ha_name(e);
    } else if (dom == "binary_sensor" || dom == "switch" || dom == "light" || dom == "fan" || dom == "input_boolean") {
      s.channels.push_back(ha_channel(e, dom));
    } else {
      s.meters.push_back(ha_meter(e));
    }
  }
  if (s.thermo) {
    s.type = "thermostat";
  } else if (!s.meters.empty() && s.channels.empty()) {
    s.type = "meter";
  } else if (!s.channels.empty() && s.channels.front().kind == "light") {
    s.type = "light";
  }
  return s;
}

Task<Result<void>> call(Controller& c, const Device& d, const std::string& service, const Json& data) {
  const auto dot = service.find('.');
  const std::string path =
      "/api/services/" + service.substr(0, dot) + "/" + (dot == std::string::npos ? "" : service.substr(dot + 1));
  auto sending = api(c, d, "POST", path, util::dump_compact(data), nullptr);
  Exchange ex = co_await std::move(sending);
  if (ex.err) co_return fail(*ex.err);
  if (ex.status >= 300) co_return fail(util::errorf("home assistant %s: http %d", service, ex.status));
  co_return Result<void>{};
}

}  // namespace ha

std::unique_ptr<Driver> make_ha_driver(Controller&) { return std::make_unique<HomeAssistant>(); }

}  // namespace kb::ctl
