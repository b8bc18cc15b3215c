#include "app/instance/handover.hpp"

#include <gtest/gtest.h>

#include "app/instance/ui_info.hpp"
#include "app/testing/fake_instance.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/fake_platform.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

using test_support::FakeInstance;
using winutil::FakePlatform;
using winutil::test_support::TempDir;

struct Handover : testing::Test {
  TempDir dir;
  std::filesystem::path ui_json = dir.path() / "ui.json";
  FakePlatform platform;

  void record(int port, std::string token = "tok123") {
    ASSERT_TRUE(write_ui_info(ui_json, {port, std::move(token), 1}));
  }
};

TEST_F(Handover, PingsPostsTheLinkAndOpensThePageWithTheToken) {
  FakeInstance running(200);
  record(running.port());
  EXPECT_TRUE(forward_to_running(ui_json, "FERNHOLD://pair?v=2&id=X", true, platform));

  const auto seen = running.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].line, "GET /api/ping HTTP/1.1");
  EXPECT_EQ(seen[0].token, "tok123");
  EXPECT_EQ(seen[1].line, "POST /api/pair/incoming HTTP/1.1");
  EXPECT_EQ(seen[1].token, "tok123");
  EXPECT_EQ(seen[1].body, R"({"link":"FERNHOLD://pair?v=2\u0026id=X"})");
  const auto opened = platform.calls("shellOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args.at(0), "http://127.0.0.1:" + std::to_string(running.port()) + "/?t=tok123");
  // The running instance's file stays as it was.
  EXPECT_EQ(read_ui_info(ui_json)->token, "tok123");
}

TEST_F(Handover, WithoutLinkOrBrowserOnlyPings) {
  FakeInstance running(200);
  record(running.port());
  EXPECT_TRUE(forward_to_running(ui_json, "", false, platform));
  EXPECT_EQ(running.seen().size(), 1u);
  EXPECT_TRUE(platform.calls("shellOpen").empty());
}

TEST_F(Handover, AnswerOtherThan200IsNoRunningInstance) {
  for (int status : {403, 404, 500, 503}) {
    FakeInstance other(status);
    record(other.port());
    EXPECT_FALSE(forward_to_running(ui_json, "fernhold://x", true, platform)) << status;
    EXPECT_EQ(other.seen().size(), 1u) << "no link posted after " << status;
  }
  EXPECT_TRUE(platform.calls("shellOpen").empty());
}

TEST_F(Handover, StaleOrMissingFileIsNoRunningInstance) {
  EXPECT_FALSE(forward_to_running(ui_json, "", true, platform));  // no file
  record(0);
  EXPECT_FALSE(forward_to_running(ui_json, "", true, platform));  // port 0
  int closed_port;
  {
    FakeInstance gone(200);
    closed_port = gone.port();
  }
  record(closed_port);  // the instance crashed: nobody listens
  EXPECT_FALSE(forward_to_running(ui_json, "", true, platform));
  EXPECT_TRUE(platform.calls("shellOpen").empty());
}

// A start that waited for the process it replaces never hands over to that process,
// which may still answer while it ends; another recorded process still takes the link.
TEST_F(Handover, NeverToTheReplacedInstance) {
  FakeInstance running(200);
  record(running.port());  // pid 1
  EXPECT_FALSE(forward_to_running(ui_json, "fernhold://x", true, platform, 1));
  EXPECT_TRUE(running.seen().empty());
  EXPECT_TRUE(forward_to_running(ui_json, "", false, platform, 2));
  EXPECT_EQ(running.seen().size(), 1u);
}

}  // namespace
}  // namespace kb::app
