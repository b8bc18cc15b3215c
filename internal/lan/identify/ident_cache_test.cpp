#include "internal/lan/identify/ident_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::lan {
namespace {

using winutil::test_support::TempDir;

constexpr std::int64_t kNow = 1'800'000'000;

struct IdentFixture {
  TempDir dir;
  std::filesystem::path file = dir.path() / "lan_ident.json";
  std::int64_t now = kNow;
  IdentCache cache{file, [this] { return now; }};
};

Device ident_device(const char* ip, const char* mac = "") {
  Device d;
  d.ip = ip;
  d.mac = mac;
  return d;
}

void put_file(const std::filesystem::path& p, std::string_view text) { ASSERT_TRUE(util::write_file(p, text, 0644)); }

TEST(IdentCache, StoresLiveFingerprintsCompactAndAtomically) {
  IdentFixture f;
  put_file(f.file, "{}");
  struct stat before {};
  ASSERT_EQ(::stat(f.file.c_str(), &before), 0);

  Collector c;
  Device shelly = ident_device("10.0.0.5", " AA:BB:CC:DD:EE:01 ");
  shelly.fp = {"Shelly", "Shelly 1", "shelly1", "iot"};
  Device bare = ident_device("10.0.0.6");
  bare.fp = {"Hue", "", "", ""};
  c.m["10.0.0.5"] = shelly;
  c.m["10.0.0.6"] = bare;
  f.cache.apply(c);

  auto text = util::read_file(f.file);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"ip:10.0.0.5":{"brand":"Shelly","model":"Shelly 1","name":"shelly1","type":"iot","mac":"aa:bb:cc:dd:ee:01","seen":1800000000},)"
      R"("ip:10.0.0.6":{"brand":"Hue","seen":1800000000},)"
      R"("mac:aa:bb:cc:dd:ee:01":{"brand":"Shelly","model":"Shelly 1","name":"shelly1","type":"iot","mac":"aa:bb:cc:dd:ee:01","seen":1800000000}})");
  struct stat after {};
  ASSERT_EQ(::stat(f.file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  EXPECT_FALSE(std::filesystem::exists(f.file.string() + ".tmp"));
  EXPECT_EQ(c.m.at("10.0.0.5").fp.brand, "Shelly");  // live verdicts stay
}

TEST(IdentCache, AgeingAtExactlyFortyFiveDays) {
  IdentFixture f;
  const std::int64_t limit = kNow - kIdentMaxAgeSeconds;
  put_file(f.file,
           R"({"mac:aa:00:00:00:00:01":{"brand":"Shelly","model":"Shelly 2.5","name":"relay","type":"iot","seen":)" +
               std::to_string(limit) + R"(},"mac:aa:00:00:00:00:02":{"brand":"Hue","seen":)" +
               std::to_string(limit - 1) + "}}");
  Collector c;
  c.m["10.0.0.1"] = ident_device("10.0.0.1", "AA:00:00:00:00:01");
  c.m["10.0.0.2"] = ident_device("10.0.0.2", "aa:00:00:00:00:02");
  f.cache.apply(c);

  const Device& kept = c.m.at("10.0.0.1");
  EXPECT_EQ(kept.brand, "Shelly");
  EXPECT_EQ(kept.model, "Shelly 2.5");
  EXPECT_EQ(kept.names.at("fp"), "relay");
  EXPECT_EQ(kept.type, "iot");
  EXPECT_EQ(kept.fp, FpResult{});  // a cached identity is no live fingerprint
  EXPECT_EQ(c.m.at("10.0.0.2").brand, "");
  const auto entries = f.cache.entries();
  EXPECT_TRUE(entries.contains("mac:aa:00:00:00:00:01"));
  EXPECT_FALSE(entries.contains("mac:aa:00:00:00:00:02"));
  auto text = util::read_file(f.file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("mac:aa:00:00:00:00:02"), std::string::npos);  // the removal was saved

  f.now += 1;  // a second later the kept one has aged out for lookups too
  EXPECT_EQ(f.cache.cached(ident_device("10.0.0.1", "aa:00:00:00:00:01")), FpResult{});
}

TEST(IdentCache, WhichEntryApplies) {
  const std::string file = std::string(R"({"ip:10.0.0.9":{"brand":"Tasmota","mac":"aa:00:00:00:00:09","seen":)") +
                           std::to_string(kNow) + R"(},"ip:10.0.0.8":{"brand":"Tuya","seen":)" + std::to_string(kNow) +
                           R"(},"ip:10.0.0.7":{"brand":"MHI","name":"Aircon","seen":)" + std::to_string(kNow) +
                           R"(},"mac:aa:00:00:00:00:07":{"brand":"Shelly","seen":)" + std::to_string(kNow) + "}}";
  const struct {
    const char* what;
    Device d;
    const char* brand_before;
    const char* brand_after;
  } cases[] = {
      {"ip entry, same MAC", ident_device("10.0.0.9", "aa:00:00:00:00:09"), "", "Tasmota"},
      {"ip entry, device without MAC", ident_device("10.0.0.9"), "", "Tasmota"},
      {"ip entry, other MAC", ident_device("10.0.0.9", "aa:00:00:00:00:99"), "", ""},
      {"ip entry without MAC", ident_device("10.0.0.8", "aa:00:00:00:00:88"), "", "Tuya"},
      {"equal brand", ident_device("10.0.0.8"), "Tuya", "Tuya"},
      {"other brand kept", ident_device("10.0.0.9"), "Hue", "Hue"},
      {"MAC entry first", ident_device("10.0.0.7", "aa:00:00:00:00:07"), "", "Shelly"},
      {"MHI into any brand", ident_device("10.0.0.7"), "Tuya", "MHI"},
      {"unknown", ident_device("10.0.0.6"), "", ""},
  };
  for (const auto& c : cases) {
    IdentFixture f;
    put_file(f.file, file);
    Collector col;
    Device d = c.d;
    d.brand = c.brand_before;
    col.m[d.ip] = d;
    f.cache.apply(col);
    EXPECT_EQ(col.m.at(d.ip).brand, c.brand_after) << c.what;
  }
  for (const char* role : {"self", "router"}) {
    IdentFixture f;
    put_file(f.file, file);
    Collector col;
    Device d = ident_device("10.0.0.9");
    d.role = role;
    col.m[d.ip] = d;
    f.cache.apply(col);
    EXPECT_EQ(col.m.at(d.ip).brand, "") << role;
  }
  IdentFixture f;
  put_file(f.file, file);
  Collector col;
  Device shelly = ident_device("10.0.0.7");
  shelly.brand = "Shelly";
  col.m[shelly.ip] = shelly;
  f.cache.apply(col);
  const Device& ac = col.m.at("10.0.0.7");
  EXPECT_EQ(ac.maker, "MHI");
  EXPECT_TRUE(ac.port_set.contains(51443));
  EXPECT_EQ(ac.names.at("fp"), "Aircon");
}

TEST(IdentCache, CorruptOrMissingFileAndLoadOnce) {
  IdentFixture f;
  put_file(f.file, "{\"ip:10.0.0.1\": {\"brand\": ");
  Collector quiet;
  quiet.m["10.0.0.1"] = ident_device("10.0.0.1");
  f.cache.apply(quiet);
  EXPECT_TRUE(f.cache.entries().empty());
  EXPECT_EQ(*util::read_file(f.file), "{\"ip:10.0.0.1\": {\"brand\": ");  // nothing changed: not saved

  Collector live;
  live.m["10.0.0.2"] = ident_device("10.0.0.2");
  live.m["10.0.0.2"].fp = {"Hue", "", "", ""};
  f.cache.apply(live);
  auto parsed = util::parse_json(*util::read_file(f.file));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->contains("ip:10.0.0.2"));

  // Read once per process: a file that appears later is not read until a reset.
  IdentFixture g;
  EXPECT_TRUE(g.cache.entries().empty());
  put_file(g.file, R"({"ip:10.0.0.3":{"brand":"Hue","seen":)" + std::to_string(kNow) + "}}");
  EXPECT_TRUE(g.cache.entries().empty());
  g.cache.reset(g.file);
  EXPECT_EQ(g.cache.cached(ident_device("10.0.0.3")).brand, "Hue");

  IdentCache memory_only({}, [] { return kNow; });
  Collector c;
  c.m["10.0.0.4"] = ident_device("10.0.0.4");
  c.m["10.0.0.4"].fp = {"Hue", "", "", ""};
  memory_only.apply(c);
  EXPECT_EQ(memory_only.cached(ident_device("10.0.0.4")).brand, "Hue");
}

}  // namespace
}  // namespace kb::lan
