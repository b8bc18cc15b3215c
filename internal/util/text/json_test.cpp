#include "internal/util/text/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kb::util {
namespace {

TEST(Json, CompactTextEscapingAsGo) {
  const struct {
    std::string in;
    std::string_view want;
  } rows[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\u00E9 \u65E5\u672C \U0001F600", "\"caf\u00E9 \u65E5\u672C \U0001F600\""},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe6\x97", R"("cut\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(dump_compact(Json(row.in)), row.want) << row.want;
  }
}

TEST(Json, NumbersAsGo) {
  const struct {
    Json in;
    std::string_view want;
  } rows[] = {
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {1.5, "1.5"},
      {100.0, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e300, "-2.5e+300"},
      {-0.0, "-0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(dump_compact(row.in), row.want);
  }
}

TEST(Json, KeysKeepInsertionOrderAndAreEscaped) {
  Json v;
  v["role"] = "host";
  v["lang"] = "en";
  v["<k>"] = 1;
  EXPECT_EQ(dump_compact(v), R"({"role":"host","lang":"en","\u003ck\u003e":1})");
}

TEST(Json, Indented) {
  Json v;
  v["id"] = "x";
  v["addrs"] = Json::array({"/ip4/1.2.3.4/tcp/1", "a&b"});
  v["grants"] = Json::object();
  v["none"] = Json::array();
  v["nested"] = Json::object({{"k", Json::array({Json::object({{"a", 1}})})}});
  EXPECT_EQ(dump_indent(v),
            "{\n"
            "  \"id\": \"x\",\n"
            "  \"addrs\": [\n"
            "    \"/ip4/1.2.3.4/tcp/1\",\n"
            "    \"a\\u0026b\"\n"
            "  ],\n"
            "  \"grants\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      {\n"
            "        \"a\": 1\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_indent(Json::array({1, 2}), 1), "[\n 1,\n 2\n]");
  EXPECT_EQ(dump_indent(Json::array()), "[]");
  EXPECT_EQ(dump_indent(Json("s")), "\"s\"");
}

TEST(Json, ParseRoundTrip) {
  const std::string text = "{\"b\":[1,-2,3.5,{\"c\":null}],\"a\":true,\"t\":\"\\u003c\u00E9\"}";
  auto v = parse_json(text);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["t"], "<\u00E9");
  EXPECT_EQ(dump_compact(*v), text) << "key order and forms survive a round trip";
  auto spaced = parse_json(" \n[1, 2]\t");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(dump_compact(*spaced), "[1,2]");
}

TEST(Json, ParseFailuresAreErrors) {
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "[1] [2]", "{} x", "\"tab\there\"", "'single'"}) {
    auto v = parse_json(bad);
    EXPECT_FALSE(v) << bad;
    if (!v) {
      EXPECT_FALSE(v.error().message().empty());
    }
  }
}

TEST(Json, ParseReplacesInvalidUtf8) {
  auto v = parse_json("[\"a\xff\"]");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)[0], "a\uFFFD");
}

TEST(Json, ParseDepthLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deep = parse_json(nested(10000));
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(dump_compact(*deep).size(), 20000u);
  EXPECT_FALSE(parse_json(nested(10001)));
  EXPECT_TRUE(parse_json("[\"" + std::string(20000, '[') + "\"]")) << "brackets inside texts do not count";
}

}  // namespace
}  // namespace kb::util

namespace kb::util {
namespace {

// A member's value as written, never re-encoded.
TEST(Json, RawMember) {
  const std::string_view obj = R"( { "op" : "ctl", "Cmd" :{"a":[1, "}\"]"],"b":1.50} , "n":1e3,"cmd":null } )";
  const struct {
    std::string_view object, key;
    std::optional<std::string_view> want;
  } rows[] = {
      {obj, "cmd", "null"},  // the exact name wins over an earlier folded one
      {obj, "CMD", R"({"a":[1, "}\"]"],"b":1.50})"},
      {obj, "op", R"("ctl")"},
      {obj, "n", "1e3"},
      {obj, "missing", std::nullopt},
      {R"({"\u0063md":"x"})", "cmd", R"("x")"},  // names compare decoded
      {R"({})", "cmd", std::nullopt},
      {R"([{"cmd":1}])", "cmd", std::nullopt},
      {R"("cmd")", "cmd", std::nullopt},
      {R"({"a":{"cmd":1},"cmd":2})", "cmd", "2"},  // only top-level members count
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.object) + " " + std::string(r.key));
    ASSERT_TRUE(parse_json(r.object));
    EXPECT_EQ(raw_member(r.object, r.key), r.want);
  }
}

}  // namespace
}  // namespace kb::util
