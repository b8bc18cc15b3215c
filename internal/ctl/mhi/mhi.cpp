// MHI air conditioners through the WF-RAC adapter's local interface: JSON commands on
// port 51443 that carry the unit's binary status, spaced 1.1 s apart, with the unit
// registered under ids derived from its own, and a change believed only when read back.
#include "internal/ctl/mhi/mhi.hpp"

#include "internal/ctl/drivers.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl {

using util::Json;

namespace {

constexpr auto kSpacing = std::chrono::milliseconds(1100);
constexpr auto kReadBackPause = std::chrono::milliseconds(1500);
constexpr std::int64_t kDefaultPort = 51443;

struct Unit {
  explicit Unit(Executor ex) : mu(std::make_shared<DeviceLock>(ex)) {}
  std::shared_ptr<DeviceLock> mu;  // held by get and set for their whole run
  std::string scheme;              // of the last success: "", "http" or "https"
  std::string aircon_id;
  bool v2 = false;
  bool registered = false;
  bool aws = false;
  std::optional<Clock::time_point> last;
};

struct Read {
  mhi::Status status;
  Json contents;
};

// Outside the coroutines: g++ 12 cannot keep a record with an array in a coroutine frame.
Result<Read> decoded(const Json& contents) {
  auto st = mhi::decode(contents);
  if (!st) return fail(st.error());
  return Read{std::move(*st), contents};
}

// The base fields with the extra ones over them, keys in alphabetical order.
std::string request_body(const std::string& command, const std::string& op, const std::string& dev, std::int64_t now,
                         const Json& extra) {
  std::map<std::string, Json> fields;
  fields["apiVer"] = "1.0";
  fields["command"] = command;
  fields["deviceId"] = dev;
  fields["operatorId"] = op;
  fields["timestamp"] = now;
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) fields[k] = v;
  }
  Json body = Json::object();
  for (auto& [k, v] : fields) body[k] = std::move(v);
  return util::dump_compact(body);
}

Json stat_request(const std::string& id) {
  Json contents = Json::object();
  contents["airconId"] = id;
  Json extra = Json::object();
  extra["contents"] = std::move(contents);
  return extra;
}

// contents "airconId", else "macAddress" (texts only).
std::string unit_id_of(const Json& contents) {
  for (const char* key : {"airconId", "macAddress"}) {
    const Json& v = member(contents, key);
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  }
  return {};
}

std::string cfg_value(const Device& d, const char* key) {
  auto it = d.cfg.find(key);
  return it == d.cfg.end() ? std::string() : it->second;
}

Outcome thermostat_failure(Error e) {
  State s;
  s.type = "thermostat";
  s.err = e.message();
  return Outcome{std::move(s), std::move(e)};
}

class Mhi final : public Driver {
 public:
  explicit Mhi(Controller& c) : ex_(c.executor()) {}

  Task<Outcome> get(Controller& c, const Device& d) override {
    Unit& u = unit_for(d);
    const bool locked = co_await u.mu->lock();
    if (!locked) co_return thermostat_failure(Error("context canceled"));
    Unlock un{u.mu};
    auto r = co_await read(c, u, d);
    if (!r) co_return thermostat_failure(r.error());
    co_return Outcome{mhi::state_of(r->status), std::nullopt};
  }

  Task<Outcome> set(Controller& c, const Device& d, const Cmd& cmd) override {
    Unit& u = unit_for(d);
    const bool locked = co_await u.mu->lock();
    if (!locked) co_return thermostat_failure(Error("context canceled"));
    Unlock un{u.mu};
    auto r = co_await read(c, u, d);
    if (!r) co_return thermostat_failure(r.error());
    const mhi::Change change{cmd.power, cmd.set, cmd.mode, cmd.fan};
    auto command = mhi::command(r->status.block, change);
    if (!command) co_return thermostat_failure(command.error());
    if (!u.registered && !u.aws) {
      auto reg = co_await register_unit(c, u, d);
      if (!reg) u.aws = true;
    }
    auto sent = co_await send_change(c, u, d, *command);
    if (!sent) co_return thermostat_failure(sent.error());
    std::int64_t result = *sent;
    if (result == 2 && !u.aws) {
      u.registered = false;
      auto reg = co_await register_unit(c, u, d);
      if (!reg) u.aws = true;
      auto again = co_await send_change(c, u, d, *command);
      if (!again) co_return thermostat_failure(again.error());
      result = *again;
    } else if (result == 2 && u.aws && !u.v2) {
      auto reg = co_await register_unit(c, u, d);
      if (reg) {
        u.aws = false;
        auto again = co_await send_change(c, u, d, *command);
        if (!again) co_return thermostat_failure(again.error());
        result = *again;
      }
    }
    co_await c.sleep(kReadBackPause);
    auto back = co_await read(c, u, d);
    if (!back) co_return thermostat_failure(back.error());
    State state = mhi::state_of(back->status);
    if (!mhi::applied(state, change)) {
      co_await c.sleep(kReadBackPause);
      auto later = co_await read(c, u, d);
      if (later) state = mhi::state_of(later->status);
      if (!mhi::applied(state, change)) {
        Error busy = util::errorf(
            "busy: the unit did not take the change (result %d), someone else may be controlling it - try again in a "
            "minute",
            result);
        state.err = busy.message();
        co_return Outcome{std::move(state), std::move(busy)};
      }
    }
    co_return Outcome{std::move(state), std::nullopt};
  }

 private:
  struct Unlock {
    std::shared_ptr<DeviceLock> l;
    ~Unlock() { l->unlock(); }
  };

  Unit& unit_for(const Device& d) {
    std::lock_guard lk(mu_);
    auto& u = units_[d.addr];
    if (!u) u = std::make_unique<Unit>(ex_);
    return *u;
  }

  // One command to the unit, 1.1 s after the previous one, on the schemes in order.
  Task<Result<Json>> post(Controller& c, Unit& u, const Device& d, std::string command, Json extra) {
    if (u.last) {
      const auto since = c.now() - *u.last;
      if (since < kSpacing) co_await c.sleep(kSpacing - since);
    }
    auto [op, dev] = mhi::ids(u.aircon_id, cfg_value(d, "operator"));
    const std::string text = request_body(command, op, dev, c.unix_now(), extra);
    std::vector<std::string> schemes;
    if (u.scheme == "https") {
      schemes = {"https", "http"};
    } else if (u.scheme == "http") {
      schemes = {"http"};
    } else {
      schemes = {"http", "https"};
    }
    const std::int64_t port = d.port ? d.port : kDefaultPort;
    std::optional<Error> last_err;
    for (const auto& scheme : schemes) {
      Json answer;
      auto& client = scheme == "https" ? *c.mhi_https() : *c.mhi_http();
      auto ex = co_await http_json(client, "POST",
                                   util::sprintf("%s://%s:%d/beaver/command/%s", scheme, d.addr, port, command), text,
                                   {}, &answer);
      if (ex.err) {
        last_err = ex.err;
        continue;
      }
      u.scheme = scheme;
      u.last = c.now();
      if (answer.is_null()) co_return fail(util::errorf("HTTP %d", ex.status));
      if (!answer.is_object()) {
        last_err = util::errorf("bad answer (HTTP %d): not an object", ex.status);
        continue;
      }
      co_return answer;
    }
    u.last = c.now();
    co_return fail(*last_err);
  }

  Task<Result<void>> ensure_id(Controller& c, Unit& u, const Device& d) {
    if (!u.aircon_id.empty()) co_return Result<void>{};
    u.aircon_id = cfg_value(d, "aircon");
    if (!u.aircon_id.empty()) co_return Result<void>{};
    auto info = co_await post(c, u, d, "getDeviceInfo", Json());
    if (!info) co_return fail(info.error());
    u.aircon_id = unit_id_of(member(*info, "contents"));
    if (u.aircon_id.empty()) co_return fail("no airconId");
    co_return Result<void>{};
  }

  Task<Result<Read>> read(Controller& c, Unit& u, const Device& d) {
    auto id = co_await ensure_id(c, u, d);
    if (!id) co_return fail(id.error());
    auto answer = co_await post(c, u, d, "getAirconStat", stat_request(u.aircon_id));
    if (!answer) co_return fail(answer.error());
    const std::int64_t result = mhi::result_of(*answer);
    if (result != 0) co_return fail(util::errorf("unit answered result %d", result));
    auto r = decoded(member(*answer, "contents"));
    if (r) u.v2 = mhi::is_v2(r->contents, r->status.block);
    co_return r;
  }

  static Json change_form(const Unit& u, const std::string& stat) {
    Json contents = Json::object();
    contents["airconId"] = u.aircon_id;
    contents["airconStat"] = stat;
    Json extra = Json::object();
    if (u.v2) {
      contents["opemode"] = 0;
      extra["apiVer"] = "2.0";
      extra["operatorId"] = u.aircon_id;
    } else if (u.aws) {
      extra["operatorId"] = "aws";
    }
    extra["contents"] = std::move(contents);
    return extra;
  }

  Json account_form(const Unit& u, const Device& d) const {
    auto [op, dev] = mhi::ids(u.aircon_id, cfg_value(d, "operator"));
    Json contents{{"accountId", u.v2 ? u.aircon_id : op},
                  {"airconId", u.aircon_id},
                  {"remote", 0},
                  {"timezone", "Europe/Helsinki"}};
    Json extra{{"contents", contents}};
    if (u.v2) {
      extra["apiVer"] = "2.0";
      extra["operatorId"] = u.aircon_id;
    }
    return extra;
  }

  Task<Result<void>> register_unit(Controller& c, Unit& u, const Device& d) {
    auto answer = co_await post(c, u, d, "updateAccountInfo", account_form(u, d));
    if (!answer) co_return fail(answer.error());
    std::int64_t result = mhi::result_of(*answer);
    if (result == 20) {
      u.v2 = !u.v2;
      auto again = co_await post(c, u, d, "updateAccountInfo", account_form(u, d));
      if (!again) co_return fail(again.error());
      result = mhi::result_of(*again);
    }
    if (result != 0) co_return fail(util::errorf("registration refused (result %d)", result));
    u.registered = true;
    co_return Result<void>{};
  }

  Task<Result<std::int64_t>> send_change(Controller& c, Unit& u, const Device& d, const std::string& stat) {
    auto answer = co_await post(c, u, d, "setAirconStat", change_form(u, stat));
    if (!answer) co_return fail(answer.error());
    co_return mhi::result_of(*answer);
  }

  Executor ex_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Unit>> units_;  // guarded by mu_; never removed
};

}  // namespace

std::unique_ptr<Driver> make_mhi_driver(Controller& c) { return std::make_unique<Mhi>(c); }

}  // namespace kb::ctl
