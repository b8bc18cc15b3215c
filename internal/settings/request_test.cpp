#include "internal/settings/request.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::settings {
namespace {

namespace fs = std::filesystem;

// Stand-ins for the node's functions: names trimmed ("device" when blank), relay texts
// accepted when every field starts with "/".
RequestHooks hooks() {
  RequestHooks h;
  h.clean_device_name = [](std::string_view n) {
    const auto first = n.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::string("device");
    return std::string(n.substr(first, n.find_last_not_of(' ') - first + 1));
  };
  h.check_relays = [](std::string_view text) -> Result<void> {
    const auto sep = [](char c) { return c == ' ' || c == ',' || c == '\n' || c == '\t' || c == '\r'; };
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && sep(text[i])) ++i;
      if (i < text.size() && text[i] != '/') return fail("invalid multiaddr");
      while (i < text.size() && !sep(text[i])) ++i;
    }
    return {};
  };
  return h;
}

Settings base() {
  Settings s;
  s.role = "host";
  s.lang = "fi";
  s.device_name = "Old";
  s.theme = "dark";
  s.view = "list";
  s.sort = "name";
  s.max_file_mb = 500;
  s.relays = "/old";
  return s;
}

class RequestTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> store(const Settings& s) {
    const fs::path file = tmp_.path() / "settings.json";
    fs::remove(file);
    auto st = open(file);
    EXPECT_TRUE(st->update([&](Settings& x) { x = s; }).has_value());
    return st;
  }
  winutil::test_support::TempDir tmp_;
};

TEST_F(RequestTest, ValuesTakenOrIgnored) {
  struct Case {
    std::string_view body;
    std::function<void(Settings&)> want;  // applied to base()
    bool role_named = false;
  };
  const auto same = [](Settings&) {};
  const Case cases[] = {
      {R"({"maxFileMB": 4096})", [](Settings& s) { s.max_file_mb = 4096; }},
      {R"({"maxFileMB": 1000})", same},
      {R"({"view": "grid"})", [](Settings& s) { s.view = "grid"; }},
      {R"({"view": "tiles"})", same},
      {R"({"theme": ""})", [](Settings& s) { s.theme = ""; }},
      {R"({"theme": "light"})", [](Settings& s) { s.theme = "light"; }},
      {R"({"theme": "blue"})", same},
      {R"({"lang": "sv"})", [](Settings& s) { s.lang = "sv"; }},
      {R"({"lang": "SV"})", same},
      {R"({"lang": "de"})", same},
      {R"({"sort": "1234567890123456789"})", [](Settings& s) { s.sort = "1234567890123456789"; }},
      {R"({"sort": "12345678901234567890"})", same},
      {R"({"deviceName": "  Den  "})", [](Settings& s) { s.device_name = "Den"; }},
      {R"({"deviceName": "   "})", [](Settings& s) { s.device_name = "device"; }},
      {R"({"setupDone": true})", [](Settings& s) { s.setup_done = true; }},
      {R"({"relays": "   "})", [](Settings& s) { s.relays = ""; }},
      {R"({"relays": " /ip4/1.2.3.4/tcp/1/p2p/X, /ip4/5.6.7.8/tcp/2/p2p/Y \n"})",
       [](Settings& s) { s.relays = "/ip4/1.2.3.4/tcp/1/p2p/X, /ip4/5.6.7.8/tcp/2/p2p/Y"; }},
      {R"({"updateEvery": "24h"})", [](Settings& s) { s.update_every = "24h"; }},
      {R"({"updateEvery": "2h"})", same},
      // Roles: only the two known ones are taken, but any named role counts.
      {R"({"role": "remote"})", [](Settings& s) { s.role = "remote"; }, true},
      {R"({"role": "boss"})", same, true},
      {R"({"role": null})", same, false},
      {R"({"role": "remote", "role": null})", same, false},
      // Keys match exactly, else without regard to case; unknown keys are ignored.
      {R"({"VIEW": "grid", "Theme": "light", "other": 1})",
       [](Settings& s) {
         s.view = "grid";
         s.theme = "light";
       }},
      {R"({"view": "grid", "view": "tiles"})", same},
      {R"({"view": "grid", "view": null})", same},
      // Only the first value counts; whatever follows it is not read.
      {R"({"view": "grid"} {"view": "list"} garbage)", [](Settings& s) { s.view = "grid"; }},
      {"  \n{}", same},
      {"null", same},
      {R"({"maxFileMB": null, "sort": null})", same},
  };
  for (const auto& c : cases) {
    auto st = store(base());
    const auto r = apply_request_body(*st, c.body, hooks());
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().error.message();
    EXPECT_EQ(r->role_named, c.role_named) << c.body;
    Settings want = base();
    c.want(want);
    EXPECT_EQ(st->get(), want) << c.body;
    EXPECT_EQ(open(st->path())->get(), want) << c.body;  // and saved
  }
}

TEST_F(RequestTest, ChoosingHostTurnsSharingOn) {
  Settings remote = base();
  remote.role = "remote";
  remote.host_on = false;
  auto st = store(remote);
  auto r = apply_request_body(*st, R"({"role": "host"})", hooks());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->role_named);
  EXPECT_EQ(st->get().role, "host");
  EXPECT_TRUE(st->get().host_on);
  // Choosing "remote" leaves the switch as it is.
  r = apply_request_body(*st, R"({"role": "remote"})", hooks());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(st->get().role, "remote");
  EXPECT_TRUE(st->get().host_on);
}

TEST_F(RequestTest, RefusedBodies) {
  const std::string_view bad[] = {
      "",
      "   \n",
      "not json",
      "{\"view\": ",
      "[]",
      "\"grid\"",
      R"({"maxFileMB": "big"})",
      R"({"maxFileMB": 1.5})",
      R"({"setupDone": "yes"})",
      R"({"view": "grid", "role": 7})",
      R"({"relays": ["/a"]})",
  };
  for (std::string_view body : bad) {
    auto st = store(base());
    const auto r = apply_request_body(*st, body, hooks());
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().code, "err.send") << body;
    EXPECT_FALSE(r.error().error.message().empty());
    EXPECT_EQ(open(st->path())->get(), base()) << body;  // nothing changed
  }
  auto st = store(base());
  EXPECT_EQ(apply_request_body(*st, "", hooks()).error().error.message(), "EOF");
}

TEST_F(RequestTest, BadRelayTextSavesNothingButTheInterval) {
  auto st = store(base());
  const auto r = apply_request_body(*st, R"({"relays": "nonsense", "view": "grid", "updateEvery": "6h"})", hooks());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "err.relayaddr");
  EXPECT_EQ(r.error().error.message(), "invalid multiaddr");
  Settings want = base();
  want.update_every = "6h";
  EXPECT_EQ(st->get(), want);
  EXPECT_EQ(open(st->path())->get(), want);
}

TEST_F(RequestTest, FailedSaveIsRefusedAndChangesNothing) {
  std::ofstream(tmp_.path() / "plain") << "x";
  auto st = open(tmp_.path() / "plain" / "settings.json");  // its folder is a file
  const auto r = apply_request_body(*st, R"({"view": "grid", "role": "host"})", hooks());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "err.send");
  EXPECT_EQ(st->get(), Settings{});
}

}  // namespace
}  // namespace kb::settings
