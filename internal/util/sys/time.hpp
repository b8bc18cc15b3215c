// Wall-clock helpers: Unix milliseconds, as the JSON files store times, and the
// time-of-day text of the event log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kb::util {

// Milliseconds since the Unix epoch, rounded down (times before 1970 are negative).
std::int64_t unix_millis();
std::int64_t unix_millis(std::chrono::system_clock::time_point t);
// The inverse; values beyond the clock's range are clamped to it.
std::chrono::system_clock::time_point from_unix_millis(std::int64_t ms);

// Local time of day, 24-hour clock, two digits each: "15:04:05".
std::string local_clock_text(std::chrono::system_clock::time_point t);

}  // namespace kb::util
