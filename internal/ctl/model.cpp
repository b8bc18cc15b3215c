#include "internal/ctl/model.hpp"

#include <cmath>

#include "internal/util/text/text.hpp"

namespace kb::ctl {

using util::Json;

bool Cmd::empty() const {
  return !power && !set && mode.empty() && fan.empty() && !on && !bri && color.empty() && !link && !snap;
}

namespace {

Error wrong_type(std::string_view key, std::string_view want) {
  return Error("cannot decode command: \"" + std::string(key) + "\" is not " + std::string(want));
}

Result<void> read_bool(const Json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(wrong_type(key, "a boolean"));
  out = v.get<bool>();
  return {};
}

Result<void> read_text(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(wrong_type(key, "a text"));
  out = v.get<std::string>();
  return {};
}

}  // namespace

Result<Cmd> cmd_from_json(const Json& j) {
  Cmd c;
  if (j.is_null()) return c;
  if (!j.is_object()) return fail("cannot decode command: not an object");
  for (const auto& [raw_key, v] : j.items()) {
    const std::string key = util::ascii_lower(raw_key);
    Result<void> r;
    if (key == "power") {
      r = read_bool(v, key, c.power);
    } else if (key == "on") {
      r = read_bool(v, key, c.on);
    } else if (key == "set") {
      if (!v.is_null()) {
        if (!v.is_number()) return fail(wrong_type(key, "a number"));
        c.set = v.get<double>();
      }
    } else if (key == "bri") {
      if (!v.is_null()) {
        if (!v.is_number_integer()) {
          const bool whole = v.is_number_float() && std::isfinite(v.get<double>()) &&
                             v.get<double>() == std::trunc(v.get<double>()) && std::fabs(v.get<double>()) < 9e15;
          if (!whole) return fail(wrong_type(key, "an integer"));
        }
        c.bri = static_cast<std::int64_t>(v.get<double>());
        if (v.is_number_integer()) c.bri = v.get<std::int64_t>();
      }
    } else if (key == "mode") {
      r = read_text(v, key, c.mode);
    } else if (key == "fan") {
      r = read_text(v, key, c.fan);
    } else if (key == "ch") {
      r = read_text(v, key, c.ch);
    } else if (key == "color") {
      r = read_text(v, key, c.color);
    } else if (key == "link" || key == "snap") {
      std::optional<bool> b;
      r = read_bool(v, key, b);
      (key == "link" ? c.link : c.snap) = b.value_or(key == "link" ? c.link : c.snap);
    }
    if (!r) return fail(r.error());
  }
  return c;
}

namespace {

template <class T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
void put_text(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void put_flag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
Json list_or_null(const std::optional<std::vector<std::string>>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const Thermo& t) {
  Json j = Json::object();
  j["on"] = t.on;
  j["mode"] = t.mode;
  j["fan"] = t.fan;
  j["set"] = t.set;
  put_opt(j, "room", t.room);
  put_opt(j, "out", t.out);
  put_opt(j, "kwh", t.kwh);
  j["min"] = t.min;
  j["max"] = t.max;
  j["step"] = t.step;
  j["modes"] = list_or_null(t.modes);
  j["fans"] = list_or_null(t.fans);
  put_flag(j, "running", t.running);
  put_flag(j, "defrost", t.defrost);
  put_text(j, "error", t.error);
  return j;
}

Json to_json(const Channel& c) {
  Json j = Json::object();
  j["id"] = c.id;
  put_text(j, "name", c.name);
  j["kind"] = c.kind;
  j["on"] = c.on;
  put_opt(j, "w", c.w);
  put_opt(j, "kwh", c.kwh);
  put_opt(j, "bri", c.bri);
  put_text(j, "color", c.color);
  put_flag(j, "has_color", c.has_color);
  put_flag(j, "ro", c.ro);
  return j;
}

Json to_json(const Meter& m) {
  Json j = Json::object();
  put_text(j, "id", m.id);
  put_text(j, "name", m.name);
  put_opt(j, "w", m.w);
  put_opt(j, "kwh", m.kwh);
  put_opt(j, "v", m.v);
  put_text(j, "value", m.value);
  put_text(j, "unit", m.unit);
  put_flag(j, "total", m.total);
  return j;
}

Json to_json(const Cam& c) {
  Json j = Json::object();
  put_text(j, "snap", c.snap);
  j["has_snap"] = c.has_snap;
  put_text(j, "rtsp", c.rtsp);
  put_text(j, "maker", c.maker);
  put_text(j, "profile", c.profile);
  if (c.profiles) j["profiles"] = c.profiles;
  return j;
}

Json to_json(const State& s) {
  Json j = Json::object();
  j["type"] = s.type;
  put_text(j, "model", s.model);
  if (s.thermo) j["thermo"] = to_json(*s.thermo);
  if (!s.channels.empty()) {
    Json a = Json::array();
    for (const auto& c : s.channels) a.push_back(to_json(c));
    j["channels"] = std::move(a);
  }
  if (!s.meters.empty()) {
    Json a = Json::array();
    for (const auto& m : s.meters) a.push_back(to_json(m));
    j["meters"] = std::move(a);
  }
  if (s.cam) j["cam"] = to_json(*s.cam);
  put_text(j, "need", s.need);
  if (s.linking) j["linking"] = s.linking;
  put_text(j, "err", s.err);
  put_text(j, "net", s.net);
  j["ts"] = s.ts;
  return j;
}

Json to_json(const LoginResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  put_flag(j, "mfa", r.mfa);
  put_text(j, "flow", r.flow);
  put_text(j, "err", r.err);
  return j;
}

}  // namespace kb::ctl
