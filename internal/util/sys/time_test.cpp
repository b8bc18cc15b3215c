#include "internal/util/sys/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

namespace kb::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(Time, UnixMillis) {
  const struct {
    system_clock::time_point t;
    std::int64_t ms;
  } rows[] = {
      {system_clock::time_point{}, 0},
      {system_clock::time_point{1'700'000'000'123ms}, 1'700'000'000'123},
      {system_clock::time_point{1'700'000'000'123'999us}, 1'700'000'000'123},  // rounded down
      {system_clock::time_point{-1ns}, -1},                                    // down, not toward zero
      {system_clock::time_point{-1500ms}, -1500},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(unix_millis(row.t), row.ms);
    EXPECT_EQ(unix_millis(from_unix_millis(row.ms)), row.ms);
  }
}

TEST(Time, UnixMillisNowIsTheSystemClock) {
  const auto before = unix_millis(system_clock::now());
  const auto now = unix_millis();
  const auto after = unix_millis(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Time, FromUnixMillisClampsToTheClockRange) {
  EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::max()), system_clock::time_point::max());
  EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::min()), system_clock::time_point::min());
}

class LocalClock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalClock, TwentyFourHourTimeOfDayInTheLocalZone) {
  const system_clock::time_point t{1'700'000'000s};  // 2023-11-14 22:13:20 UTC
  const struct {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  } rows[] = {
      {"UTC0", t, "22:13:20"},
      {"EST5", t, "17:13:20"},
      {"XYZ-3", t, "01:13:20"},  // three hours east of UTC: the next morning
      {"UTC0", system_clock::time_point{3661s + 999ms}, "01:01:01"},
      {"UTC0", system_clock::time_point{-1s}, "23:59:59"},
  };
  for (const auto& row : rows) {
    zone(row.tz);
    EXPECT_EQ(local_clock_text(row.t), row.want) << row.tz;
  }
}

}  // namespace
}  // namespace kb::util
