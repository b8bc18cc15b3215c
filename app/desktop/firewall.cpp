#include "app/desktop/firewall.hpp"

#include <unistd.h>

#include "internal/winutil/env.hpp"
#include "internal/winutil/runner.hpp"

namespace kb::app {

firewall::System system_firewall() {
  firewall::System s;
  s.run = [](const std::vector<std::string>& argv, std::string_view input,
             std::chrono::milliseconds limit) -> Result<firewall::Ran> {
    auto ran = winutil::run_with_input(argv, input, winutil::Capture::stdout_only, limit);
    if (!ran) return fail(ran.error());
    return firewall::Ran{ran->status, std::move(ran->output)};
  };
  s.run_unkilled = [](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return winutil::run_unkilled(argv, limit);
  };
  s.find_program = [](std::string_view name) -> std::optional<std::string> {
    if (auto p = winutil::find_program(name, winutil::process_env())) return p->string();
    return std::nullopt;
  };
  s.elevated = [] { return ::geteuid() == 0; };
  return s;
}

FirewallCache::FirewallCache(firewall::System sys, std::string exe, int port)
    : sys_(std::move(sys)), exe_(std::move(exe)), port_(port) {}

firewall::FirewallState FirewallCache::check() {
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    seq = ++started_;
  }
  auto st = firewall::firewall_check(sys_, exe_, port_);
  std::lock_guard lk(mu_);
  if (seq > stored_seq_) {
    st_ = st;
    stored_seq_ = seq;
  }
  return st;
}

util::Json FirewallCache::view(const settings::Settings& s) const {
  std::lock_guard lk(mu_);
  // A map in the state: its keys come out sorted.
  util::Json j = util::Json::object();
  j["asked"] = s.firewall_asked;
  j["busy"] = busy_;
  j["declined"] = declined_;
  j["error"] = last_err_;
  j["exe"] = st_ ? st_->exe : "";
  j["lastMode"] = s.firewall_mode;
  j["mode"] = st_ ? st_->mode : "";
  j["ruleExe"] = st_ ? st_->rule_exe : "";
  j["status"] = st_ ? st_->status : "checking";  // until the first check has ended
  return j;
}

bool FirewallCache::begin_change() {
  std::lock_guard lk(mu_);
  if (busy_) return false;
  busy_ = true;
  declined_ = false;
  last_err_.clear();
  return true;
}

firewall::ApplyOutcome FirewallCache::apply(std::string_view mode) const {
  return firewall::firewall_apply(sys_, mode, exe_.empty() ? std::nullopt : std::optional<std::string>(exe_), port_);
}

void FirewallCache::end_change(const firewall::ApplyOutcome& outcome) {
  std::lock_guard lk(mu_);
  busy_ = false;
  declined_ = outcome.declined;
  if (outcome.error) last_err_ = outcome.error->message();
}

}  // namespace kb::app
