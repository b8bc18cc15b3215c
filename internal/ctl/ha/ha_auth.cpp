// Home Assistant sign-in and access tokens: the login flow, the code exchange, the
// refresh of access tokens, sign-out, and the authorised request that every read and
// service call goes through.
#include <algorithm>

#include "internal/ctl/drivers.hpp"
#include "internal/ctl/ha/ha.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl {

using util::Json;

namespace {

constexpr std::int64_t kHaPort = 8123;
constexpr std::size_t kHaKeyPrefix = 24;
constexpr auto kHaMargin = std::chrono::seconds(90);
constexpr std::int64_t kHaLifetime = 1800;
constexpr std::size_t kHaFormCap = 1024 * 1024;

std::string ha_cfg(const Device& d, const std::string& key) {
  auto it = d.cfg.find(key);
  return it == d.cfg.end() ? std::string() : it->second;
}

std::int64_t ha_lifetime(const Json& answer) {
  const Json& v = member(answer, "expires_in");
  const std::int64_t s = v.is_number() ? static_cast<std::int64_t>(v.get<double>()) : 0;
  return s > 0 ? s : kHaLifetime;
}

// One path segment, escaped as URL paths escape a segment.
std::string ha_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += kHex[c >> 4];
      o += kHex[c & 15];
    }
  }
  return o;
}

LoginResult ha_refusal(std::string err) {
  LoginResult r;
  r.err = std::move(err);
  return r;
}

struct HaFormAnswer {
  int status = 0;
};

// Posts URL-encoded fields (keys ascending) to base + path. Only a failure to send or
// to read is an error; every status, 401 and 403 included, is returned as it is. An
// answer that is no JSON leaves `out` untouched.
Task<Result<HaFormAnswer>> ha_form(Controller& c, const Device& d, std::string path,
                                   std::map<std::string, std::string> fields, Json* out) {
  httpc::Request rq;
  rq.method = "POST";
  rq.url = ha::base(d) + path;
  rq.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  rq.body = form_encode({fields.begin(), fields.end()});
  auto sending = c.plain_client()->send(std::move(rq), kHaFormCap);
  auto r = co_await std::move(sending);
  if (!r) co_return fail(r.error());
  if (r->body_error) co_return fail(*r->body_error);
  if (out) {
    if (auto j = util::parse_json(r->body)) *out = std::move(*j);
  }
  co_return HaFormAnswer{r->status};
}

// Trades the flow's authorization code for tokens and keeps the refresh token.
Task<Result<LoginResult>> ha_exchange(Controller& c, const Device& d, std::string code) {
  Json answer;
  auto posting = ha_form(
      c, d, "/auth/token",
      {{"client_id", std::string(ha::kClientId)}, {"code", code}, {"grant_type", "authorization_code"}}, &answer);
  auto r = co_await std::move(posting);
  if (!r) co_return fail(r.error());
  const std::string refresh = ha::text_member(answer, "refresh_token");
  if (refresh.empty()) co_return ha_refusal("no_token");
  // Only the keys this driver owns go to the store: the refresh token, and no token.
  if (d.save_cfg) d.save_cfg(Config{{"refresh", refresh}, {"token", ""}});
  Device after = d;
  after.cfg["refresh"] = refresh;
  after.cfg.erase("token");
  const std::string access = ha::text_member(answer, "access_token");
  if (!access.empty()) {
    ha::tokens(c).put(ha::cache_key(after), {access, c.now() + std::chrono::seconds(ha_lifetime(answer))});
  }
  LoginResult ok;
  ok.ok = true;
  co_return ok;
}

}  // namespace

namespace ha {

std::string text_member(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string base(const Device& d) {
  auto it = d.cfg.find("https");
  const bool tls = it != d.cfg.end() && it->second == "1";
  return util::sprintf("%s://%s:%d", tls ? "https" : "http", d.addr, d.port == 0 ? kHaPort : d.port);
}

std::string cache_key(const Device& d) { return base(d) + "|" + ha_cfg(d, "refresh").substr(0, kHaKeyPrefix); }

std::optional<Access> Tokens::find(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void Tokens::put(const std::string& key, Access a) {
  std::lock_guard lk(mu_);
  map_[key] = std::move(a);
}

void Tokens::drop(const std::string& key) {
  std::lock_guard lk(mu_);
  map_.erase(key);
}

FlowStep flow_step_of(int status, const Json& answer) {
  FlowStep s;
  s.status = status;
  s.type = ha::text_member(answer, "type");
  s.flow_id = ha::text_member(answer, "flow_id");
  s.step_id = ha::text_member(answer, "step_id");
  s.result = ha::text_member(answer, "result");
  s.error_base = ha::text_member(member(answer, "errors"), "base");
  s.reason = ha::text_member(answer, "reason");
  return s;
}

StepVerdict map_step(const FlowStep& step, const std::string& flow, bool code_given) {
  StepVerdict v;
  if (step.status == 403) {
    v.result.err = "banned";
  } else if (step.type == "form" &&
             (step.step_id == "mfa" || (!code_given && !step.step_id.empty() && step.step_id != "init"))) {
    v.result.mfa = true;
    v.result.flow = flow;
    v.result.err = step.error_base;
  } else if (step.type == "form") {
    v.result.err = step.error_base.empty() ? "invalid_auth" : step.error_base;
  } else if (step.type == "abort") {
    v.result.err = step.reason == "too_many_retries" ? "banned" : "expired";
  } else if (step.type == "create_entry") {
    v.exchange_code = step.result;
  } else {
    v.result.err = "no_flow";
  }
  return v;
}

Task<Result<std::string>> bearer(Controller& c, const Device& d, bool force) {
  if (std::string token = ha_cfg(d, "token"); !token.empty()) co_return token;
  const std::string refresh = ha_cfg(d, "refresh");
  if (refresh.empty()) co_return fail(err_need_password());
  const std::string key = cache_key(d);
  if (!force) {
    if (auto cached = tokens(c).find(key); cached && cached->exp - c.now() > kHaMargin) co_return cached->token;
  }
  Json answer;
  auto posting = ha_form(
      c, d, "/auth/token",
      {{"client_id", std::string(kClientId)}, {"grant_type", "refresh_token"}, {"refresh_token", refresh}}, &answer);
  auto r = co_await std::move(posting);
  if (!r) co_return fail(r.error());
  if (std::string access = ha::text_member(answer, "access_token"); !access.empty()) {
    tokens(c).put(key, {access, c.now() + std::chrono::seconds(ha_lifetime(answer))});
    co_return access;
  }
  const int st = r->status;
  if (st == 400 || st == 401 || st == 403 || ha::text_member(answer, "error") == "invalid_grant") {
    tokens(c).drop(key);
    co_return fail(err_need_password());
  }
  co_return fail(util::errorf("Home Assistant: no access token (HTTP %d)", st));
}

Task<Exchange> api(Controller& c, const Device& d, std::string method, std::string path,
                   std::optional<std::string> body, Json* out) {
  if (auto same = c.check_mac(d); !same) co_return Exchange{0, same.error()};
  const bool long_lived = !ha_cfg(d, "token").empty();
  for (int attempt = 0;; ++attempt) {
    auto getting = bearer(c, d, attempt > 0);
    auto token = co_await std::move(getting);
    if (!token) co_return Exchange{0, token.error()};
    auto sending = http_json(*c.plain_client(), method, base(d) + path, body, {{"Authorization", "Bearer " + *token}},
                             out, *token);
    Exchange ex = co_await std::move(sending);
    if (ex.err && ex.err->is(err_need_password()) && attempt == 0 && !long_lived) continue;
    co_return ex;
  }
}

}  // namespace ha

namespace {

Task<Result<LoginResult>> login_steps(Controller& c, Device d, std::string user, std::string pass, std::string flow,
                                      std::string code) {
  const std::string base = ha::base(d);
  if (flow.empty()) {
    const Json start{{"client_id", ha::kClientId},
                     {"handler", Json::array({"homeassistant", nullptr})},
                     {"redirect_uri", ha::kRedirect}};
    Json answer;
    auto starting =
        http_json(*c.plain_client(), "POST", base + "/auth/login_flow", util::dump_compact(start), {}, &answer);
    Exchange ex = co_await std::move(starting);
    if (ex.err && !ex.err->is(err_need_password())) co_return fail(*ex.err);
    const ha::FlowStep first = ha::flow_step_of(ex.status, answer);
    if (first.flow_id.empty()) co_return ha_refusal(ex.status == 403 ? "banned" : "no_flow");
    flow = first.flow_id;
  }
  Json step_body{{"client_id", ha::kClientId}};
  if (!code.empty()) {
    step_body["code"] = code;
  } else {
    step_body["username"] = user;
    step_body["password"] = pass;
  }
  Json answer;
  auto stepping = http_json(*c.plain_client(), "POST", base + "/auth/login_flow/" + ha_segment(flow),
                            util::dump_compact(step_body), {}, &answer);
  Exchange ex = co_await std::move(stepping);
  if (ex.err && !ex.err->is(err_need_password())) co_return fail(*ex.err);
  ha::StepVerdict v = ha::map_step(ha::flow_step_of(ex.status, answer), flow, !code.empty());
  if (!v.exchange_code) co_return v.result;
  auto exchanging = ha_exchange(c, d, *v.exchange_code);
  co_return co_await std::move(exchanging);
}

}  // namespace

Task<Result<LoginResult>> ha_login(Controller& c, Device d, std::string user, std::string pass, std::string flow,
                                   std::string code) {
  auto signing_in = login_steps(c, std::move(d), std::move(user), std::move(pass), std::move(flow), std::move(code));
  auto r = co_await std::move(signing_in);
  // The server's own texts go on to the page only cut short.
  if (!r) co_return fail(util::outside_error(std::move(r.error())));
  r->err = util::outside_text(r->err);
  co_return r;
}

Task<void> ha_logout(Controller& c, Device d) {
  const std::string refresh = ha_cfg(d, "refresh");
  if (!refresh.empty()) {
    // The refresh token goes only to the device the share recorded.
    if (c.check_mac(d)) {
      auto revoking = ha_form(c, d, "/auth/revoke", {{"action", "revoke"}, {"token", refresh}}, nullptr);
      (void)co_await std::move(revoking);
    }
    ha::tokens(c).drop(ha::cache_key(d));
  }
  if (d.save_cfg) d.save_cfg(Config{{"refresh", ""}, {"token", ""}});
}

}  // namespace kb::ctl
