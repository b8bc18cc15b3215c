// Home Assistant over its REST interface: the sign-in flow (user name and password, then
// a second-factor code when the server asks for one), the refresh token kept in the
// share's settings, short-lived access tokens cached per server and refresh token, and
// the read of entity states and the service calls that the driver filed under "ha" makes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/ctl/ctl.hpp"

namespace kb::ctl {

// One step of the sign-in: the first call passes user and password with an empty flow;
// when the answer asks for a second factor ("mfa"), the next passes its flow and the
// code. A failure to reach the server is the error; every refusal is in the result.
Task<Result<LoginResult>> ha_login(Controller& c, Device d, std::string user, std::string pass, std::string flow,
                                   std::string code);

// Revokes the refresh token (its outcome ignored) and saves the settings without
// "refresh" and "token".
Task<void> ha_logout(Controller& c, Device d);

namespace ha {

// The sign-in's client id (a root address) and the address the server would send a
// browser back to.
inline constexpr std::string_view kClientId = "https://kitebarrow.app/";
inline constexpr std::string_view kRedirect = "https://kitebarrow.app/ha-auth";

// A member of an object when it is a text, else the empty text.
std::string text_member(const util::Json& obj, std::string_view key);

// "%s://%s:%d": HTTPS only for "https" exactly "1"; port 8123 when the device has none.
std::string base(const Device& d);
// The base, "|" and the first 24 bytes of "refresh".
std::string cache_key(const Device& d);

// One answer of the login flow, as far as it is read.
struct FlowStep {
  int status = 0;
  std::string type;
  std::string flow_id;
  std::string step_id;
  std::string result;  // the authorization code of a finished flow
  std::string error_base;
  std::string reason;
};
FlowStep flow_step_of(int status, const util::Json& answer);

// What a flow step means: a finished result, or "exchange" with the code to trade.
struct StepVerdict {
  LoginResult result;
  std::optional<std::string> exchange_code;
};
StepVerdict map_step(const FlowStep& step, const std::string& flow, bool code_given);

// A cached access token.
struct Access {
  std::string token;
  Clock::time_point exp;
};

// Access tokens for the process, by cache key.
class Tokens {
 public:
  std::optional<Access> find(const std::string& key) const;
  void put(const std::string& key, Access a);
  void drop(const std::string& key);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Access> map_;  // guarded by mu_
};

// The token cache of the controller's "ha" driver.
Tokens& tokens(Controller& c);

// The token for the next request: a long-lived "token" as it is, else a cached access
// token with more than 90 s left (unless `force`), else a fresh one from the refresh
// token. No token to be had gives err_need_password().
Task<Result<std::string>> bearer(Controller& c, const Device& d, bool force);

// One authorised JSON request (sent again once with a fresh token after a 401 or 403,
// never for a long-lived token).
Task<Exchange> api(Controller& c, const Device& d, std::string method, std::string path,
                   std::optional<std::string> body, util::Json* out);

// One item of "/api/states".
struct EntityState {
  std::string entity_id;
  std::string state;
  util::Json attributes;
};
std::vector<EntityState> states_of(const util::Json& answer);

// The entities to show, in order: the configured "entities" list, or the automatic
// pick by rank and id (16 at most).
std::vector<EntityState> pick(const Device& d, const std::vector<EntityState>& all);

// The tile made of the picked entities (starting from "switch" and "Home Assistant").
State state_of(const std::vector<EntityState>& picked);

// One service call; the service names its domain before the first ".".
Task<Result<void>> call(Controller& c, const Device& d, const std::string& service, const util::Json& data);

}  // namespace ha

}  // namespace kb::ctl
