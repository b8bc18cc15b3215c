#include "internal/ctl/testing/fake_ha.hpp"

#include <cmath>

namespace kb::ctl::testing {

using httpc::testing::Answer;
using httpc::testing::Seen;
using util::Json;

namespace {

Answer json_answer(int status, const Json& j) { return Answer{status, util::dump_compact(j)}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_unescape(std::string_view s) {
  std::string o;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      o += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      o += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      o += s[i];
    }
  }
  return o;
}

}  // namespace

std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t from = 0;
  while (from <= body.size()) {
    std::size_t amp = body.find('&', from);
    if (amp == std::string::npos) amp = body.size();
    const std::string_view part(body.data() + from, amp - from);
    if (!part.empty()) {
      const auto eq = part.find('=');
      out[form_unescape(part.substr(0, eq))] = eq == std::string_view::npos ? "" : form_unescape(part.substr(eq + 1));
    }
    from = amp + 1;
  }
  return out;
}

FakeHa::FakeHa(Executor ex, FakeHaOptions opt, httpc::testing::Mode mode, const std::string& host)
    : opt_(std::move(opt)),
      server_(
          ex, [this](const Seen& s) { return answer(s); }, mode, 0, host) {}

void FakeHa::set_states(Json states) {
  std::lock_guard lk(mu_);
  states_ = std::move(states);
}

void FakeHa::expire_access() {
  std::lock_guard lk(mu_);
  access_.clear();
}

void FakeHa::reject_refresh(bool on) {
  std::lock_guard lk(mu_);
  reject_refresh_ = on;
}

void FakeHa::abort_next(std::string reason) {
  std::lock_guard lk(mu_);
  abort_reason_ = std::move(reason);
}

std::vector<ServiceCall> FakeHa::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeHa::count(const std::string& path) const {
  int n = 0;
  for (const auto& s : server_.seen()) n += s.path() == path;
  return n;
}

std::set<std::string> FakeHa::live_refresh() const {
  std::lock_guard lk(mu_);
  return refresh_;
}

std::map<std::string, std::string> FakeHa::last_form(const std::string& path) const {
  std::map<std::string, std::string> out;
  for (const auto& s : server_.seen()) {
    if (s.path() == path) out = parse_form(s.body);
  }
  return out;
}

Json FakeHa::last_json(const std::string& path) const {
  Json out;
  for (const auto& s : server_.seen()) {
    if (s.path() == path) out = util::parse_json(s.body).value_or(Json());
  }
  return out;
}

bool FakeHa::authorised(const Seen& s) const {
  const std::string h = s.header("Authorization");
  return h.starts_with("Bearer ") && access_.count(h.substr(7)) > 0;
}

Answer FakeHa::answer(const Seen& s) {
  std::lock_guard lk(mu_);
  const std::string path = s.path();
  if (s.method == "POST" && path == "/auth/login_flow") {
    const Json body = util::parse_json(s.body).value_or(Json());
    if (!body.is_object() || body.value("client_id", "").empty()) return json_answer(400, {{"message", "bad"}});
    const std::string id = "flow" + std::to_string(++serial_);
    flows_[id] = Flow{};
    return json_answer(200, {{"type", "form"},
                             {"flow_id", id},
                             {"handler", {"homeassistant", nullptr}},
                             {"step_id", "init"},
                             {"errors", Json::object()}});
  }
  if (s.method == "POST" && path.starts_with("/auth/login_flow/")) {
    return flow_step(path.substr(17), util::parse_json(s.body).value_or(Json()));
  }
  if (s.method == "POST" && path == "/auth/token") return token(parse_form(s.body));
  if (s.method == "POST" && path == "/auth/revoke") {
    refresh_.erase(parse_form(s.body)["token"]);
    return Answer{200, ""};
  }
  if (path.starts_with("/api/")) {
    if (!authorised(s)) return Answer{401, "401: Unauthorized", {{"Content-Type", "text/plain"}}};
    if (s.method == "GET" && path == "/api/states") return json_answer(200, states_);
    if (s.method == "POST" && path.starts_with("/api/services/")) {
      return service(s, util::parse_json(s.body).value_or(Json()));
    }
  }
  return json_answer(404, {{"message", "Not Found"}});
}

Answer FakeHa::flow_step(const std::string& id, const Json& body) {
  auto it = flows_.find(id);
  if (it == flows_.end()) return json_answer(404, {{"message", "Invalid flow specified"}});
  Flow& f = it->second;
  auto form = [&](const std::string& step, const std::string& error) {
    Json errors = Json::object();
    if (!error.empty()) errors["base"] = error;
    return json_answer(200, {{"type", "form"}, {"flow_id", id}, {"step_id", step}, {"errors", errors}});
  };
  auto finish = [&] {
    const std::string code = "authcode-" + std::to_string(++serial_);
    codes_.insert(code);
    flows_.erase(id);
    return json_answer(200, {{"type", "create_entry"}, {"flow_id", id}, {"result", code}, {"version", 1}});
  };
  auto wrong = [&](const std::string& step, const std::string& error) {
    if (++f.tries >= opt_.max_tries) {
      flows_.erase(id);
      return json_answer(200, {{"type", "abort"}, {"flow_id", id}, {"reason", "too_many_retries"}});
    }
    return form(step, error);
  };
  if (!abort_reason_.empty()) {
    const std::string reason = std::exchange(abort_reason_, std::string());
    flows_.erase(id);
    return json_answer(200, {{"type", "abort"}, {"flow_id", id}, {"reason", reason}});
  }
  if (f.step == "mfa") {
    if (body.value("code", "") == opt_.mfa_code) return finish();
    return wrong("mfa", "invalid_code");
  }
  if (body.value("username", "") != opt_.user || body.value("password", "") != opt_.pass) {
    return wrong("init", "invalid_auth");
  }
  if (opt_.mfa_code.empty()) return finish();
  f.step = "mfa";
  return form("mfa", "");
}

Answer FakeHa::token(const std::map<std::string, std::string>& form) {
  auto field = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  if (field("client_id").empty()) return json_answer(400, {{"error", "invalid_request"}});
  const std::string access = "access-" + std::to_string(++serial_);
  if (field("grant_type") == "authorization_code") {
    if (codes_.erase(field("code")) == 0) return json_answer(400, {{"error", "invalid_request"}});
    const std::string refresh = "refresh-" + std::to_string(serial_) + "-0123456789abcdef0123456789abcdef";
    refresh_.insert(refresh);
    access_.insert(access);
    return json_answer(200, {{"access_token", access},
                             {"token_type", "Bearer"},
                             {"refresh_token", refresh},
                             {"expires_in", opt_.expires_in}});
  }
  if (field("grant_type") == "refresh_token") {
    if (reject_refresh_ || refresh_.count(field("refresh_token")) == 0) {
      return json_answer(400, {{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}});
    }
    access_.insert(access);
    return json_answer(200, {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", opt_.expires_in}});
  }
  return json_answer(400, {{"error", "unsupported_grant_type"}});
}

Answer FakeHa::service(const Seen& s, const Json& body) {
  calls_.push_back({s.path(), body});
  const std::string service = s.path().substr(14);  // "<domain>/<service>"
  const std::string id = body.value("entity_id", "");
  for (auto& e : states_) {
    if (e.value("entity_id", "") != id) continue;
    auto& attrs = e["attributes"];
    if (service.ends_with("/turn_on")) e["state"] = service.starts_with("climate/") ? "heat" : "on";
    if (service.ends_with("/turn_off")) e["state"] = "off";
    if (body.contains("brightness_pct")) attrs["brightness"] = std::round(body["brightness_pct"].get<double>() * 2.55);
    if (body.contains("rgb_color")) attrs["rgb_color"] = body["rgb_color"];
    if (body.contains("temperature")) attrs["temperature"] = body["temperature"];
    if (body.contains("hvac_mode")) e["state"] = body["hvac_mode"];
    if (body.contains("fan_mode")) attrs["fan_mode"] = body["fan_mode"];
  }
  return json_answer(200, Json::array());
}

}  // namespace kb::ctl::testing
