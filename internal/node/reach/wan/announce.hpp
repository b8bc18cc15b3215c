// The announcement of a home under its rendezvous key: when it is tried.
#pragma once

#include <chrono>
#include <functional>

#include "internal/node/reach/wake.hpp"
#include "internal/node/reach/wan/clock.hpp"

namespace kb::node {

// The periods of the announcement loop.
struct AnnounceTimes {
  Clock::duration first = std::chrono::seconds(3);
  Clock::duration period = std::chrono::minutes(30);
  Clock::duration settle = std::chrono::seconds(8);    // after an address change
  Clock::duration min_gap = std::chrono::seconds(20);  // since the last success
};

// The announcement schedule: `attempt` once after `first` (even when `done` is set by
// then), then every `period` and after address changes, until `done` is set.
Task<void> announce_schedule(WanClock& clock, Wake& done, Wake& addr_changed, AnnounceTimes times,
                             std::function<Task<void>()> attempt,
                             std::function<std::chrono::system_clock::time_point()> last_announce);

}  // namespace kb::node
