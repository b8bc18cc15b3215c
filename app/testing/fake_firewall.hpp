// A scripted firewall system for the application's tests: nft lists `listing`; the
// helper's launch records its arguments and ends with `helper_code`, or waits for
// release() when `hold` is set.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/firewall/firewall.hpp"

namespace kb::app::test_support {

// A listing with one input chain that drops everything but the port 4001, open to all.
inline constexpr const char* kOpenListing =
    R"({"nftables": [{"chain": {"family": "inet", "table": "f", "name": "in", "type": "filter",)"
    R"( "hook": "input", "policy": "drop"}}, {"rule": {"family": "inet", "table": "f", "chain": "in",)"
    R"( "handle": 2, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right":)"
    R"( {"set": ["tcp", "udp"]}}}, {"match": {"op": "==", "left": {"payload": {"protocol": "th",)"
    R"( "field": "dport"}}, "right": 4001}}, {"accept": null}]}}]})";
// The same chain with nothing open.
inline constexpr const char* kClosedListing =
    R"({"nftables": [{"chain": {"family": "inet", "table": "f", "name": "in", "type": "filter",)"
    R"( "hook": "input", "policy": "drop"}}]})";

class FakeFirewall {
 public:
  // The listing nft gives; `after_helper` replaces it once the helper has run.
  std::string listing = kClosedListing;
  std::optional<std::string> after_helper;
  int helper_code = 0;
  bool hold = false;

  std::vector<std::vector<std::string>> launches() {
    std::lock_guard lk(mu_);
    return launches_;
  }
  // Ends a held helper; waits until one is waiting.
  void release() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return waiting_; });
    released_ = true;
    cv_.notify_all();
  }
  // Waits until a helper has been launched and holds.
  void wait_held() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return waiting_; });
  }

  firewall::System system() {
    firewall::System s;
    s.find_program = [](std::string_view name) -> std::optional<std::string> {
      return "/usr/bin/" + std::string(name);
    };
    s.elevated = [] { return false; };
    s.run = [this](const std::vector<std::string>&, std::string_view,
                   std::chrono::milliseconds) -> Result<firewall::Ran> {
      std::lock_guard lk(mu_);
      return firewall::Ran{0, listing};
    };
    s.run_unkilled = [this](const std::vector<std::string>& argv,
                            std::chrono::milliseconds) -> Result<std::optional<int>> {
      std::unique_lock lk(mu_);
      launches_.push_back(argv);
      if (hold) {
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return released_; });
      }
      if (after_helper) listing = *after_helper;
      return std::optional<int>(helper_code);
    };
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> launches_;
  bool waiting_ = false;
  bool released_ = false;
};

}  // namespace kb::app::test_support
