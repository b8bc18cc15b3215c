// The "added" time of a saved home: RFC 3339 text with fractional seconds as needed and
// the local offset ("2024-05-01T10:00:00.5+03:00"), "Z" for a zero offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kb::settings {

// The time that a record without "added" has: the zero time.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Whole seconds and the nanoseconds apart, since the zero time lies beyond the range
// of a 64-bit count of nanoseconds.
struct DateTime {
  std::chrono::sys_seconds utc;
  std::int32_t nanos = 0;          // 0 to 999,999,999
  std::chrono::minutes offset{0};  // local time = utc + offset
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", checking every field's
// range; fractions beyond nanoseconds are cut.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// Writes the time in the form above, trailing zeros of the fraction left out.
std::string format_rfc3339(const DateTime& t);

// The same text for a text that parses (so "+00:00" becomes "Z" and ".500" ".5").
std::optional<std::string> normalize_rfc3339(std::string_view text);

// The time `t` with this computer's offset at that time.
std::string rfc3339_at(std::chrono::system_clock::time_point t);
// Now, with this computer's current offset.
std::string rfc3339_now();

}  // namespace kb::settings
