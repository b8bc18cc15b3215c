// The clock of the reachability tasks; tests put a hand-driven one in its place.
#pragma once

#include <chrono>
#include <memory>

#include "internal/util/async/asio.hpp"

namespace kb::node {

class WanClock {
 public:
  virtual ~WanClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Waits `d`; ends early when the wait is cancelled.
  virtual Task<void> sleep(Clock::duration d) = 0;
};
std::shared_ptr<WanClock> system_wan_clock();

}  // namespace kb::node
