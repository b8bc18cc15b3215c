#include "internal/node/wire/text.hpp"

#include <gtest/gtest.h>

namespace kb::node {
namespace {

TEST(ShortId, LastEightAfterAnEllipsis) {
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  ASSERT_EQ(id.size(), 52u);
  EXPECT_EQ(short_id(id), "\u2026eQAJU5SA");
  EXPECT_EQ(short_id("abcdefgh"), "abcdefgh");
  EXPECT_EQ(short_id("abcdefghi"), "\u2026bcdefghi");
  EXPECT_EQ(short_id(""), "");

  auto peer = p2p::PeerId::parse(id);
  ASSERT_TRUE(peer);
  EXPECT_EQ(short_id(*peer), "\u2026eQAJU5SA");
  const auto vars = id_vars(*peer);
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"peer", id}, {"id", "\u2026eQAJU5SA"}}));
}

TEST(CleanForLog, Table) {
  const std::string x63(63, 'x'), x64(64, 'x'), x70(70, 'x');
  const struct {
    std::string in;
    std::size_t limit;
    std::string want;
  } rows[] = {
      {"a\tb", 64, "a b"},
      {"line\r\nbreak", 64, "line  break"},
      {x70, 64, x64 + "\u2026"},
      {x64, 64, x64},
      {x63 + "\u00e9" + "yz", 64, x63 + "\u00e9\u2026"},  // the straddling rune stays whole
      {x63 + "\t\ty" + "z", 64, x63 + "  y\u2026"},       // blanks do not end the walk
      {x64 + "\t", 64, x64 + "\u2026"},                   // input left unwalked
      {"a\xff"
       "b",
       64, "a\uFFFDb"},
      {"a\xe2\x82"
       "b",
       64, "a\uFFFD\uFFFDb"},  // each invalid byte on its own
      {"c1\xc2\x9b"
       "x\x7f",
       64, "c1 x "},
      {"", 64, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(clean_for_log(row.in, row.limit), row.want) << row.in;
}

TEST(CleanDeviceName, Table) {
  const std::string a70(70, 'a'), a64(64, 'a'), a63(63, 'a');
  std::string e70, e64;
  for (int i = 0; i < 70; ++i) e70 += "\u00e9";
  for (int i = 0; i < 64; ++i) e64 += "\u00e9";
  const struct {
    std::string in;
    std::string want;
  } rows[] = {
      {"  Living\t\tRoom   PC \n", "Living Room PC"},
      {"Kitchen\u00a0\u3000Tablet", "Kitchen Tablet"},
      {"", "device"},
      {" \t\r\n", "device"},
      {a70, a64},
      {e70, e64},  // characters, not bytes
      {a63 + " b", a63 + " "},
      {"bad\xff", "bad\uFFFD"},
      {std::string(300, 'z'), std::string(64, 'z')},
  };
  for (const auto& row : rows) EXPECT_EQ(clean_device_name(row.in), row.want) << row.in;
}

TEST(HumanSize, Table) {
  const struct {
    std::int64_t bytes;
    std::string_view want;
  } rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 kB"},
      {1536, "2 kB"},
      {1048575, "1024 kB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL << 40, "5120.0 GB"},
      {-5, "-5 B"},
  };
  for (const auto& row : rows) EXPECT_EQ(human_size(row.bytes), row.want) << row.bytes;
}

}  // namespace
}  // namespace kb::node
