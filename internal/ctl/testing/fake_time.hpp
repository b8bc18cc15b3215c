// Test seams of the controller: a clock that moves only when a driver sleeps, every
// sleep recorded, and an ARP table the test fills.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ctl/ctl.hpp"

namespace kb::ctl::testing {

struct FakeTime {
  std::mutex mu;
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  std::vector<Clock::duration> slept;
  std::map<std::string, std::string> arp;
  std::int64_t unix = 1700000000;

  Clock::time_point now() {
    std::lock_guard lk(mu);
    return t;
  }
  void advance(Clock::duration d) {
    std::lock_guard lk(mu);
    t += d;
  }
  std::vector<Clock::duration> sleeps() {
    std::lock_guard lk(mu);
    return slept;
  }
};

// Options whose clock, sleeps and ARP table are `ft`'s.
inline Options fake_options(const std::shared_ptr<FakeTime>& ft) {
  Options o;
  o.now = [ft] { return ft->now(); };
  o.unix_now = [ft] {
    std::lock_guard lk(ft->mu);
    return ft->unix;
  };
  o.sleep = [ft](Clock::duration d) -> Task<void> {
    {
      std::lock_guard lk(ft->mu);
      ft->slept.push_back(d);
      ft->t += d;
    }
    co_return;
  };
  o.arp_mac = [ft](const std::string& addr) {
    std::lock_guard lk(ft->mu);
    auto it = ft->arp.find(addr);
    return it == ft->arp.end() ? std::string() : it->second;
  };
  return o;
}

}  // namespace kb::ctl::testing
