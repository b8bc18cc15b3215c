#include "internal/util/text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kb::util {
namespace {

TEST(Utf8DecodeRune, Table) {
  const struct {
    std::string_view in;
    char32_t value;
    std::size_t width;
    bool valid;
  } rows[] = {
      {"", kRuneError, 0, false},
      {"a", 'a', 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xef\xbf\xbd", kRuneError, 3, true},  // U+FFFD written out is no invalid byte
      {"\xf4\x8f\xbf\xbf", kMaxRune, 4, true},
      {"\x80", kRuneError, 1, false},              // a lone continuation byte
      {"\xc0\x80", kRuneError, 1, false},          // overlong NUL
      {"\xe0\x80\xaf", kRuneError, 1, false},      // overlong "/"
      {"\xed\xa0\x80", kRuneError, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1, false},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1, false},          // cut short
      {"\xe2\x82x", kRuneError, 1, false},         // a continuation missing
      {"\xff", kRuneError, 1, false},
  };
  for (const auto& row : rows) {
    const Rune r = decode_rune(row.in);
    EXPECT_EQ(r.value, row.value) << row.in;
    EXPECT_EQ(r.width, row.width) << row.in;
    EXPECT_EQ(r.valid, row.valid) << row.in;
  }
}

TEST(Utf8AppendRune, InvalidCodePointsBecomeTheReplacement) {
  const struct {
    char32_t in;
    std::string_view want;
  } rows[] = {
      {'a', "a"},         {0xE9, "\xc3\xa9"},   {0x20AC, "\xe2\x82\xac"}, {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\uFFFD"}, {0x110000, "\uFFFD"},
  };
  for (const auto& row : rows) {
    std::string out;
    append_rune(out, row.in);
    EXPECT_EQ(out, row.want) << static_cast<std::uint32_t>(row.in);
  }
}

TEST(Utf8Counting, EachInvalidByteIsOneRune) {
  EXPECT_EQ(rune_count(""), 0u);
  EXPECT_EQ(rune_count("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(rune_count("\xe2\x82\xff"), 3u);
  EXPECT_TRUE(valid_utf8("a\xc3\xa9\xef\xbf\xbd"));
  EXPECT_FALSE(valid_utf8("a\xc3"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));

  EXPECT_EQ(to_valid_utf8("a\xc3\xa9\xef\xbf\xbd"), "a\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(to_valid_utf8("a\xc3"), "a\xef\xbf\xbd");
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80x"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx");
  EXPECT_EQ(to_valid_utf8(std::string_view("\0\xff", 2)), std::string("\0\xef\xbf\xbd", 4));
}

// Cut to a byte limit, "…" (3 bytes) included, never inside a rune.
TEST(Utf8Cut, Table) {
  const struct {
    std::string_view in;
    std::size_t limit;
    std::string_view want;
  } rows[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},      // at the limit: unchanged
      {"abcdef", 5, "ab\u2026"},  // over it: the mark counts
      {"a\u00e9\u00e9xy", 6, "a\u00e9\u2026"},
      {"ab\u00e9cdef", 6, "ab\u2026"},                  // a rune the limit would split is left out whole
      {"\U0001F600\U0001F600", 7, "\U0001F600\u2026"},  // four-byte runes
      {"\xff\xfe\xfd\xfc\xfb", 4, "\xff\u2026"},        // an invalid byte is one rune
      {"a\xe3\x80\xe3\x80", 4, "a\u2026"},              // so is each byte of a cut rune
      {"abcdef", 2, "ab"},                              // no room for the mark
  };
  for (const auto& row : rows) {
    const std::string got = cut_utf8(row.in, row.limit);
    EXPECT_EQ(got, row.want) << row.in << " " << row.limit;
    EXPECT_LE(got.size(), row.limit);
  }
}

TEST(Utf8TrimSpace, Table) {
  const struct {
    std::string_view in, want;
  } rows[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2009\u0085", "x"},  // no-break, ideographic, thin space, NEL
      {"x\u200b", "x\u200b"},              // a zero-width space is no white space
      {"\xff ", "\xff"},                   // an invalid byte is no space and stays
      {" \x85", "\x85"},                   // a lone continuation byte, not U+0085
      {"a\xe3\x80", "a\xe3\x80"},          // a cut rune at the end stays
  };
  for (const auto& row : rows) EXPECT_EQ(trim_space(row.in), row.want) << row.in;
}

// Splitting at runs of Unicode white space, as the pair request is read.
TEST(Utf8Fields, Table) {
  const struct {
    std::string_view in;
    std::vector<std::string_view> want;
  } rows[] = {
      {"", {}},
      {" \t\n ", {}},
      {"PAIR", {"PAIR"}},
      {"  PAIR  code\tname  two ", {"PAIR", "code", "name", "two"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},  // no-break and ideographic spaces
      {"\xff x", {"\xff", "x"}},             // an invalid byte is no space
  };
  for (const auto& row : rows) EXPECT_EQ(fields(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace kb::util
