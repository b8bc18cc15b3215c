#include "internal/util/sys/time.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace kb::util {

namespace {
using std::chrono::system_clock;
}

std::int64_t unix_millis() { return unix_millis(system_clock::now()); }

std::int64_t unix_millis(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

system_clock::time_point from_unix_millis(std::int64_t ms) {
  using Ms = std::chrono::milliseconds;
  const auto lo = std::chrono::ceil<Ms>(system_clock::time_point::min().time_since_epoch()).count();
  const auto hi = std::chrono::floor<Ms>(system_clock::time_point::max().time_since_epoch()).count();
  if (ms < lo) return system_clock::time_point::min();
  if (ms > hi) return system_clock::time_point::max();
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(Ms(ms)));
}

std::string local_clock_text(system_clock::time_point t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return "00:00:00";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kb::util
