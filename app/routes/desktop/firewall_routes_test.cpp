#include "app/routes/desktop/firewall_routes.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/testing/api_server.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::app {
namespace {

using util::Json;

struct FirewallApi : test_support::ApiServer {
  void before_app() override {
    platform.answer([](winutil::FakeAnswers& a) { a.executable = std::filesystem::path("/opt/kb/kitebarrow"); });
  }
  Json call(const std::string& path, const std::string& body = "", int status = 200) {
    const auto a = api("POST", path, body);
    EXPECT_EQ(a.status, status) << path << " " << a.body;
    auto j = util::parse_json(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : Json();
  }
  std::vector<LogLine> fw_logs() {
    std::vector<LogLine> out;
    for (auto& l : app->logs()) {
      if (l.key.starts_with("ev.fw")) out.push_back(l);
    }
    return out;
  }
};

TEST_F(FirewallApi, CheckAndSkip) {
  firewall.listing = test_support::kOpenListing;
  const auto s = call("/api/firewall/check");
  EXPECT_EQ(s["firewall"]["status"], "ok");
  EXPECT_EQ(s["firewall"]["mode"], "public");
  EXPECT_EQ(s["firewall"]["exe"], "/opt/kb/kitebarrow");
  EXPECT_EQ(s["firewall"]["asked"], false);
  const auto skipped = call("/api/firewall/skip");
  EXPECT_EQ(skipped["firewall"]["asked"], true);
  EXPECT_TRUE(app->st().get().firewall_asked);
  EXPECT_TRUE(firewall.launches().empty());
}

TEST_F(FirewallApi, ModeIsChecked) {
  for (const char* body : {R"({"mode":"open"})", R"({"mode":"Private"})", "{}", "not json", R"({"mode":1})"}) {
    const auto e = call("/api/firewall/apply", body, 400);
    EXPECT_EQ(e["code"], "err.fw.mode") << body;
    EXPECT_EQ(e["error"], "") << body;
  }
  EXPECT_TRUE(firewall.launches().empty());
  EXPECT_FALSE(app->st().get().firewall_asked);
}

TEST_F(FirewallApi, OutcomesOfAChange) {
  struct Case {
    const char* body;
    int code;
    const char* after;
    bool asked;
    const char* mode_setting;
    const char* key;
    const char* text;
    bool declined;
    const char* error;
  };
  const Case cases[] = {
      {R"({"MODE":"private"})", 0, test_support::kOpenListing, true, "private", "ev.fwdone",
       "[FIREWALL] private: status now ok", false, ""},
      {R"({"mode":"public"})", 4, test_support::kOpenListing, true, "private", "ev.fwfail",
       "[FIREWALL] firewall helper exit code 4", false, "firewall helper exit code 4"},
      {R"({"mode":"remove"})", 0, test_support::kClosedListing, true, "", "ev.fwdone",
       "[FIREWALL] remove: status now none", false, ""},
      {R"({"mode":"public"})", 126, test_support::kClosedListing, true, "", "ev.fwdeclined",
       "[FIREWALL] UAC prompt declined", true, ""},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    firewall.helper_code = c.code;
    firewall.after_helper = c.after;
    const auto s = call("/api/firewall/apply", c.body);
    ++n;
    EXPECT_EQ(s["firewall"]["busy"], false) << c.body;
    EXPECT_EQ(s["firewall"]["declined"], c.declined) << c.body;
    EXPECT_EQ(s["firewall"]["error"], c.error) << c.body;
    EXPECT_EQ(s["firewall"]["asked"], c.asked) << c.body;
    EXPECT_EQ(s["firewall"]["lastMode"], c.mode_setting) << c.body;
    EXPECT_EQ(app->st().get().firewall_mode, c.mode_setting) << c.body;
    const auto logs = fw_logs();
    ASSERT_EQ(logs.size(), n) << c.body;
    EXPECT_EQ(logs.back().key, c.key) << c.body;
    EXPECT_EQ(logs.back().text, c.text) << c.body;
  }
  EXPECT_EQ(fw_logs()[0].vars, (node::Vars{{"mode", "private"}}));
  EXPECT_EQ(fw_logs()[0].kind, "info");
  EXPECT_EQ(fw_logs()[1].kind, "error");
  // Not root: each change went through pkexec with the mode and the P2P port.
  const auto launched = firewall.launches();
  ASSERT_EQ(launched.size(), 4u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"/usr/bin/pkexec", "/opt/kb/kitebarrow", "--setup-firewall=private",
                                                   "--port=4001"}));
}

TEST_F(FirewallApi, SecondChangeWhileOneRunsChangesNothing) {
  firewall.hold = true;
  firewall.after_helper = test_support::kOpenListing;
  auto first = std::async(std::launch::async, [this] { return call("/api/firewall/apply", R"({"mode":"public"})"); });
  firewall.wait_held();
  const auto during = call("/api/firewall/apply", R"({"mode":"remove"})");
  EXPECT_EQ(during["firewall"]["busy"], true);
  EXPECT_EQ(call("/api/firewall/check")["firewall"]["busy"], true);  // polls go on
  firewall.release();
  const auto after = first.get();
  EXPECT_EQ(after["firewall"]["busy"], false);
  EXPECT_EQ(after["firewall"]["status"], "ok");
  EXPECT_EQ(firewall.launches().size(), 1u);
  EXPECT_EQ(app->st().get().firewall_mode, "public");
}

TEST_F(FirewallApi, StartUpCheckFillsTheView) {
  EXPECT_EQ(call("/api/state")["firewall"]["status"], "checking");
  firewall.listing = test_support::kOpenListing;
  start_firewall_check(*app);
  EXPECT_TRUE(util::testing::eventually([&] { return app->fw().view({})["status"] == "ok"; }));
}

}  // namespace
}  // namespace kb::app
