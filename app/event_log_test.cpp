#include "app/event_log.hpp"

#include <gtest/gtest.h>

#include "internal/util/text/json.hpp"

namespace kb::app {
namespace {

TEST(EventLog, KeepsTheNewest300AndKeepsCounting) {
  EventLog log;
  for (int i = 1; i <= 301; ++i) log.add("info", "", {}, "line " + std::to_string(i));
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), kLogLines);
  EXPECT_EQ(lines.front().seq, 2);
  EXPECT_EQ(lines.front().text, "line 2");
  EXPECT_EQ(lines.back().seq, 301);
  log.add("warn", "", {}, "next");
  EXPECT_EQ(log.snapshot().back().seq, 302);
}

TEST(EventLog, LocalTimeOfDayWithTwoDigitsEach) {
  std::tm tm{};
  tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 7, tm.tm_min = 4, tm.tm_sec = 5, tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(999);
  EventLog log([t] { return t; });
  log.add("info", "", {}, "x");
  EXPECT_EQ(log.snapshot().at(0).time, "07:04:05");
}

TEST(EventLog, JsonLeavesOutEmptyKeyAndVars) {
  LogLine bare{1, "15:04:05", "info", "", {}, "a <b>"};
  EXPECT_EQ(util::dump_compact(to_json(bare)), R"({"seq":1,"time":"15:04:05","kind":"info","text":"a \u003cb\u003e"})");
  LogLine full{2, "15:04:05", "warn", "ev.denied", {{"peer", "P"}, {"id", "I"}}, "t"};
  EXPECT_EQ(util::dump_compact(to_json(full)),
            R"({"seq":2,"time":"15:04:05","kind":"warn","key":"ev.denied","vars":{"id":"I","peer":"P"},"text":"t"})");
}

}  // namespace
}  // namespace kb::app
