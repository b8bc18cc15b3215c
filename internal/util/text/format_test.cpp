#include "internal/util/text/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kb::util {
namespace {

using namespace std::chrono_literals;

// A row is a formatted result and what Go's fmt prints for the same format and value.
struct Row {
  std::string got;
  std::string_view want;
};

void expect_rows(const std::vector<Row>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
  }
}

TEST(Sprintf, Integers) {
  expect_rows({
      {sprintf("%d", 42), "42"},
      {sprintf("%d", -42), "-42"},
      {sprintf("%v", std::uint8_t{200}), "200"},
      {sprintf("%5d|", 42), "   42|"},
      {sprintf("%-5d|", 42), "42   |"},
      {sprintf("%05d", -42), "-0042"},
      {sprintf("%-05d|", 5), "5    |"},
      {sprintf("%02d", 7), "07"},
      {sprintf("%02d", 123), "123"},
      {sprintf("%+d", 5), "+5"},
      {sprintf("%+05d", 5), "+0005"},
      {sprintf("% d", 5), " 5"},
      {sprintf("%.3d", 7), "007"},
      {sprintf("%6.3d", -7), "  -007"},
      {sprintf("%.0d", 0), ""},
      {sprintf("%3.0d|", 0), "   |"},
      {sprintf("%x", 255), "ff"},
      {sprintf("%X", 255), "FF"},
      {sprintf("%x", -255), "-ff"},
      {sprintf("%#x", 255), "0xff"},
      {sprintf("%#X", 255), "0XFF"},
      {sprintf("%08x", 0xdeadbeefu), "deadbeef"},
      {sprintf("%08x", 255), "000000ff"},
      {sprintf("%06x", 0xabc), "000abc"},
      {sprintf("%02x", std::uint8_t{10}), "0a"},
      {sprintf("%o", 8), "10"},
      {sprintf("%#o", 8), "010"},
      {sprintf("%O", 8), "0o10"},
      {sprintf("%b", 5), "101"},
      {sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {sprintf("%x", std::numeric_limits<std::int64_t>::min()), "-8000000000000000"},
      {sprintf("%c", 0x4E16), "\u4E16"},
      {sprintf("%q", 'x' + 0), "'x'"},
      {sprintf("%q", 0x0A), "'\\n'"},
      {sprintf("%+q", 0x65E5), "'\\u65e5'"},
  });
}

TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expect_rows({
      {sprintf("%f", 3.14159), "3.141590"},
      {sprintf("%.1f", 2.25), "2.2"},  // exact binary value, ties to even
      {sprintf("%.1f", 1.05), "1.1"},  // 1.05 is slightly above 1.05
      {sprintf("%.2f", -1.005), "-1.00"},
      {sprintf("%.0f", 2.5), "2"},
      {sprintf("%.0f", 3.5), "4"},
      {sprintf("%.0f", 1536.0), "1536"},
      {sprintf("%.1f", 0.05), "0.1"},
      {sprintf("%8.2f|", 3.14159), "    3.14|"},
      {sprintf("%-8.2f|", 3.14159), "3.14    |"},
      {sprintf("%08.2f", -3.14159), "-0003.14"},
      {sprintf("%08.2f", 3.14159), "00003.14"},
      {sprintf("%+.1f", 2.0), "+2.0"},
      {sprintf("% .1f", 2.0), " 2.0"},
      {sprintf("%v", 1.5), "1.5"},
      {sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {sprintf("%v", 0.1f), "0.1"},
      {sprintf("%v", 100000.0), "100000"},
      {sprintf("%v", 123456.7), "123456.7"},
      {sprintf("%v", 1e6), "1e+06"},
      {sprintf("%v", 1e21), "1e+21"},
      {sprintf("%v", 1e-5), "1e-05"},
      {sprintf("%v", 0.0001), "0.0001"},
      {sprintf("%v", 0.0), "0"},
      {sprintf("%v", -0.0), "-0"},
      {sprintf("%g", 1e100), "1e+100"},
      {sprintf("%G", 1e-7), "1E-07"},
      {sprintf("%.3g", 3.14159), "3.14"},
      {sprintf("%.3g", 1234.5), "1.23e+03"},
      {sprintf("%.3g", 100.0), "100"},
      {sprintf("%.3g", 0.0), "0"},
      {sprintf("%e", 1234.5678), "1.234568e+03"},
      {sprintf("%.2e", 0.0), "0.00e+00"},
      {sprintf("%E", 1e-10), "1.000000E-10"},
      {sprintf("%v", inf), "+Inf"},
      {sprintf("%.1f", -inf), "-Inf"},
      {sprintf("%05v", -inf), " -Inf"},
      {sprintf("%v", nan), "NaN"},
      {sprintf("%+v", nan), "NaN"},
      {sprintf("%+f", nan), "+NaN"},
      {sprintf("%6.1f|", nan), "   NaN|"},
  });
}

TEST(Sprintf, TextsBoolsAndErrors) {
  const Error boom("boom");
  expect_rows({
      {sprintf("%s", "abc"), "abc"},
      {sprintf("%v", std::string("abc")), "abc"},
      {sprintf("%s", std::string_view("abc")), "abc"},
      {sprintf("%s", std::filesystem::path("/data/x.json")), "/data/x.json"},
      {sprintf("%5s|", "abc"), "  abc|"},
      {sprintf("%-5s|", "abc"), "abc  |"},
      {sprintf("%05s", "ab"), "   ab"},  // no zero padding for texts
      {sprintf("%.2s", "abc"), "ab"},
      {sprintf("%.1s", "\u65E5\u672C"), "\u65E5"},  // precision and width count runes
      {sprintf("%3s|", "\u65E5"), "  \u65E5|"},
      {sprintf("%x", "hi"), "6869"},
      {sprintf("%X", "\xff"), "FF"},
      {sprintf("% x", "hi"), "68 69"},
      {sprintf("%#x", "hi"), "0x6869"},
      {sprintf("% #x", "hi"), "0x68 0x69"},
      {sprintf("%.1x", "hi"), "68"},
      {sprintf("%6x|", "hi"), "  6869|"},
      {sprintf("%x|", ""), "|"},
      {sprintf("%v", true), "true"},
      {sprintf("%t", false), "false"},
      {sprintf("%6t|", true), "  true|"},
      {sprintf("%v", boom), "boom"},
      {sprintf("%s", boom), "boom"},
      {sprintf("%q", boom), "\"boom\""},
      {sprintf("%-6v|", boom), "boom  |"},
      {sprintf("%v", nullptr), "<nil>"},
      {sprintf("%s", nullptr), "%!s(<nil>)"},
      {sprintf("%s", static_cast<const char*>(nullptr)), "%!s(<nil>)"},
      {sprintf("%T %T %T", 1, "a", std::vector<std::string>{}), "int string []string"},
  });
}

// strconv.Quote: escapes for quotes, backslashes and unprintable runes, invalid UTF-8
// byte by byte, printable Unicode as is.
TEST(Sprintf, Quote) {
  expect_rows({
      {sprintf("%q", "abc"), "\"abc\""},
      {sprintf("%q", ""), "\"\""},
      {sprintf("%q", "a\"b\\c"), "\"a\\\"b\\\\c\""},
      {sprintf("%q", "it's"), "\"it's\""},
      {sprintf("%q", "\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {sprintf("%q", std::string("\x00\x01\x1f\x7f", 4)), "\"\\x00\\x01\\x1f\\x7f\""},
      {sprintf("%q", "caf\u00E9 \u65E5\u672C \U0001F600"), "\"caf\u00E9 \u65E5\u672C \U0001F600\""},
      {sprintf("%q", "\u0085"), "\"\\u0085\""},  // C1 control
      {sprintf("%q", "\u00A0"), "\"\\u00a0\""},  // no-break space
      {sprintf("%q", "\u00AD"), "\"\\u00ad\""},  // soft hyphen
      {sprintf("%q", "\u200B"), "\"\\u200b\""},  // zero-width space
      {sprintf("%q", "\u202E"), "\"\\u202e\""},  // right-to-left override
      {sprintf("%q", "\u2028"), "\"\\u2028\""},  // line separator
      {sprintf("%q", "\u2066"), "\"\\u2066\""},  // left-to-right isolate
      {sprintf("%q", "\uFEFF"), "\"\\ufeff\""},  // byte order mark
      {sprintf("%q", "\uE000"), "\"\\ue000\""},  // private use
      {sprintf("%q", "\uFFFE"), "\"\\ufffe\""},  // noncharacter
      {sprintf("%q", "\U0010FFFF"), "\"\\U0010ffff\""},
      {sprintf("%q", "\uFFFD"), "\"\uFFFD\""},  // a real replacement character prints
      {sprintf("%q",
               "a\xff"
               "b"),
       "\"a\\xffb\""},
      {sprintf("%q", "\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},           // encoded surrogate
      {sprintf("%q", "\xc0\xaf"), "\"\\xc0\\xaf\""},                    // overlong '/'
      {sprintf("%q", "\xe6\x97"), "\"\\xe6\\x97\""},                    // truncated sequence
      {sprintf("%q", "\xf4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {sprintf("%+q", "\u65E5\u672C"), "\"\\u65e5\\u672c\""},
      {sprintf("%#q", "a\"b"), "`a\"b`"},
      {sprintf("%#q", "a`b"), "\"a`b\""},
      {sprintf("%#q", "a\nb"), "\"a\\nb\""},
      {sprintf("%.2q", "abc"), "\"ab\""},
      {sprintf("%7q|", "ab"), "   \"ab\"|"},
  });
}

TEST(FormatDuration, GoDurationString) {
  using std::chrono::nanoseconds;
  expect_rows({
      {format_duration(0s), "0s"},
      {format_duration(1ns), "1ns"},
      {format_duration(999ns), "999ns"},
      {format_duration(1us), "1\u00B5s"},
      {format_duration(1100ns), "1.1\u00B5s"},
      {format_duration(1ms), "1ms"},
      {format_duration(1500us), "1.5ms"},
      {format_duration(300ms), "300ms"},
      {format_duration(999'999'999ns), "999.999999ms"},
      {format_duration(1s), "1s"},
      {format_duration(2300ms), "2.3s"},
      {format_duration(12s), "12s"},
      {format_duration(90s), "1m30s"},
      {format_duration(-90s), "-1m30s"},
      {format_duration(-1500us), "-1.5ms"},
      {format_duration(1h), "1h0m0s"},
      {format_duration(1h + 2min + 3004ms), "1h2m3.004s"},
      {format_duration(100h), "100h0m0s"},
      {format_duration(1min + 1ns), "1m0.000000001s"},
      {format_duration(nanoseconds::max()), "2562047h47m16.854775807s"},
      {format_duration(nanoseconds::min()), "-2562047h47m16.854775808s"},
  });
}

TEST(Sprintf, Durations) {
  expect_rows({
      {sprintf("%v", 90s), "1m30s"},
      {sprintf("%s", 1500ms), "1.5s"},
      {sprintf("after %s", std::chrono::duration<double>(2.3)), "after 2.3s"},
      {sprintf("%q", 1s), "\"1s\""},
      {sprintf("%5v|", 1s), "   1s|"},
      {sprintf("%d", 1s), "1000000000"},  // a duration is a count of nanoseconds
      {sprintf("%f", 1s), "%!f(time.Duration=1000000000)"},
  });
}

struct PeerLike {
  std::string to_string() const { return "12D3KooW"; }
};

TEST(Sprintf, ListsBytesAndStringers) {
  const std::vector<std::uint8_t> bytes{1, 2, 255};
  const std::vector<std::string> words{"a", "b c", "d"};
  expect_rows({
      {sprintf("%v", words), "[a b c d]"},
      {sprintf("%q", words), "[\"a\" \"b c\" \"d\"]"},
      {sprintf("%x", std::vector<std::string>{"hi", "yo"}), "[6869 796f]"},
      {sprintf("%v", std::vector<int>{}), "[]"},
      {sprintf("%d", std::vector<int>{1, -2}), "[1 -2]"},
      {sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]"},  // the width applies to each element
      {sprintf("%v", std::vector<bool>{true, false}), "[true false]"},
      {sprintf("%v", std::vector<Error>{Error("x"), Error("y")}), "[x y]"},
      {sprintf("%v", std::vector<std::chrono::seconds>{1s, 120s}), "[1s 2m0s]"},
      {sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]"},
      {sprintf("%v", std::vector<PeerLike>(2)), "[12D3KooW 12D3KooW]"},
      {sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
      {sprintf("%x", bytes), "0102ff"},
      {sprintf("%X", std::span<const std::uint8_t>(bytes)), "0102FF"},
      {sprintf("% x", bytes), "01 02 ff"},
      {sprintf("%v", bytes), "[1 2 255]"},
      {sprintf("%d", bytes), "[1 2 255]"},
      {sprintf("%s", std::vector<std::uint8_t>{'h', 'i'}), "hi"},
      {sprintf("%q", std::vector<std::uint8_t>{'h', 'i'}), "\"hi\""},
      {sprintf("%x", std::vector<std::byte>{std::byte{0xab}}), "ab"},
      {sprintf("%t", std::vector<std::uint8_t>{1}), "[%!t(uint8=1)]"},
      {sprintf("%x", std::vector<std::uint8_t>{}), ""},
      {sprintf("%v", PeerLike{}), "12D3KooW"},
      {sprintf("%q", PeerLike{}), "\"12D3KooW\""},
  });
  const std::string bad = sprintf("%d", PeerLike{});
  EXPECT_TRUE(bad.starts_with("%!d(") && bad.ends_with("=12D3KooW)")) << bad;
}

TEST(Sprintf, MistakesShowInTheText) {
  expect_rows({
      {sprintf("%d", "abc"), "%!d(string=abc)"},
      {sprintf("%s", 5), "%!s(int=5)"},
      {sprintf("%z", 5u), "%!z(uint=5)"},
      {sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {sprintf("%d", 1.5f), "%!d(float32=1.5)"},
      {sprintf("%d", true), "%!d(bool=true)"},
      {sprintf("%d", Error("boom")), "%!d(kb.Error=boom)"},
      {sprintf("%w", Error("boom")), "%!w(kb.Error=boom)"},  // %w only in errorf
      {sprintf("%5t", "ab"), "%!t(string=   ab)"},           // the width stays on the value
      {sprintf("%\u00E9", "x"), "%!\u00E9(string=x)"},
      {sprintf("%d"), "%!d(MISSING)"},
      {sprintf("%s and %s", "a"), "a and %!s(MISSING)"},
      {sprintf("%!"), "%!!(MISSING)"},
      {sprintf("%s", "a", "x", 5), "a%!(EXTRA string=x, int=5)"},
      {sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {sprintf("x", std::vector<int>{1}), "x%!(EXTRA []int=[1])"},
      {sprintf("abc%"), "abc%!(NOVERB)"},
      {sprintf("%.2", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {sprintf("%1000000000d", 1), "%!(NOVERB)%!(EXTRA int=1)"},  // width too large
      {sprintf("100%%"), "100%"},
      {sprintf("%5%|"), "%|"},
      {sprintf("%d%%", 50), "50%"},
      {sprintf("plain"), "plain"},
  });
}

const Error ErrConnect = Error::sentinel("connect failed");

TEST(Errorf, WrappedCauseStaysRecognisable) {
  const Error other = Error::sentinel("other");
  const Error e = errorf("%w: start node: %v", ErrConnect, other);
  EXPECT_EQ(e.message(), "connect failed: start node: other");
  EXPECT_TRUE(e.is(ErrConnect));
  EXPECT_FALSE(e.is(other)) << "only %w wraps";

  const auto code = std::make_error_code(std::errc::permission_denied);
  const Error coded = errorf("invalid address %q: %w", "x y", Error::from_code("open", code));
  EXPECT_TRUE(coded.message().starts_with("invalid address \"x y\": open: ")) << coded.message();
  EXPECT_EQ(coded.code(), code);
}

TEST(Errorf, Forms) {
  const Error plain = errorf("bad resume offset %d", 7);
  EXPECT_EQ(plain.message(), "bad resume offset 7");
  EXPECT_EQ(plain.cause(), nullptr);

  const Error not_error = errorf("%w", "text");
  EXPECT_EQ(not_error.message(), "%!w(string=text)");
  EXPECT_EQ(not_error.cause(), nullptr);

  const Error first = Error::sentinel("first");
  const Error two = errorf("%w; %w", first, ErrConnect);
  EXPECT_EQ(two.message(), "first; connect failed");
  EXPECT_TRUE(two.is(first));
  EXPECT_FALSE(two.is(ErrConnect)) << "one cause only: the first %w";
}

}  // namespace
}  // namespace kb::util
