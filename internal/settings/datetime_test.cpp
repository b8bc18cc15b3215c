#include "internal/settings/datetime.hpp"

#include <gtest/gtest.h>

namespace kb::settings {
namespace {

namespace chr = std::chrono;

TEST(DateTime, NormalForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+03:00", "2024-05-01T10:00:00+03:00"},
      {"2024-05-01T10:00:00.500+03:00", "2024-05-01T10:00:00.5+03:00"},
      {"2024-05-01T10:00:00.000000000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789-05:30", "2024-05-01T10:00:00.123456789-05:30"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalize_rfc3339(in), std::string(want)) << in;
  }
}

TEST(DateTime, Refused) {
  const std::string_view bad[] = {
      "",
      "yesterday",
      "2024-05-01",
      "2024-05-01 10:00:00Z",
      "2024-05-01T10:00:00",
      "2024-05-01T10:00:00z",
      "2024-05-01T10:00:00+0300",
      "2024-05-01T10:00:00+03",
      "2024-05-01T10:00:00.Z",
      "2024-13-01T10:00:00Z",
      "2023-02-29T10:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:60Z",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00Zjunk",
      "24-05-01T10:00:00Z",
  };
  for (std::string_view text : bad) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(DateTime, OffsetsNameTheSameInstant) {
  const auto a = parse_rfc3339("2024-05-01T10:00:00+03:00");
  const auto b = parse_rfc3339("2024-05-01T07:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->utc, b->utc);
  EXPECT_EQ(a->offset, chr::minutes(180));
  // The day changes with the offset.
  EXPECT_EQ(format_rfc3339({b->utc, 0, chr::minutes(-8 * 60)}), "2024-04-30T23:00:00-08:00");
}

TEST(DateTime, NowParsesBack) {
  const auto now = rfc3339_now();
  const auto t = parse_rfc3339(now);
  ASSERT_TRUE(t.has_value()) << now;
  EXPECT_EQ(format_rfc3339(*t), now);
}

TEST(DateTime, AGivenTimeIsWrittenAsThatInstant) {
  const auto at = chr::system_clock::from_time_t(1'700'000'000) + chr::milliseconds(250);
  const auto text = rfc3339_at(at);
  const auto t = parse_rfc3339(text);
  ASSERT_TRUE(t.has_value()) << text;
  EXPECT_EQ(t->utc, chr::floor<chr::seconds>(at)) << text;
  EXPECT_EQ(t->nanos, 250'000'000) << text;
}

}  // namespace
}  // namespace kb::settings
