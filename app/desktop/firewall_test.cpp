#include "app/desktop/firewall.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/testing/fake_firewall.hpp"

namespace kb::app {
namespace {

// The first listing waits for a go-ahead; the ones after it answer at once.
struct SlowFirstListing {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool first_waiting = false;
  bool go = false;

  firewall::System system() {
    firewall::System s;
    s.find_program = [](std::string_view) -> std::optional<std::string> { return "/usr/sbin/nft"; };
    s.elevated = [] { return true; };
    s.run = [this](const std::vector<std::string>&, std::string_view,
                   std::chrono::milliseconds) -> Result<firewall::Ran> {
      std::unique_lock lk(mu);
      if (++calls == 1) {
        first_waiting = true;
        cv.notify_all();
        cv.wait(lk, [this] { return go; });
        return firewall::Ran{0, test_support::kClosedListing};
      }
      return firewall::Ran{0, test_support::kOpenListing};
    };
    return s;
  }
};

TEST(FirewallCache, ALaterCheckIsNotUndoneByAnEarlierOne) {
  SlowFirstListing nft;
  FirewallCache fw(nft.system(), "/opt/kb/kitebarrow", 4001);
  EXPECT_EQ(fw.view({})["status"], "checking");
  std::thread slow([&] { EXPECT_EQ(fw.check().status, "none"); });
  {
    std::unique_lock lk(nft.mu);
    nft.cv.wait(lk, [&] { return nft.first_waiting; });
  }
  EXPECT_EQ(fw.check().status, "ok");
  {
    std::lock_guard lk(nft.mu);
    nft.go = true;
  }
  nft.cv.notify_all();
  slow.join();
  EXPECT_EQ(fw.view({})["status"], "ok");
  EXPECT_EQ(fw.view({})["mode"], "public");
}

TEST(FirewallCache, ChangeStates) {
  test_support::FakeFirewall fake;
  FirewallCache fw(fake.system(), "", 4001);
  settings::Settings s;
  s.firewall_asked = true;
  s.firewall_mode = "private";
  ASSERT_TRUE(fw.begin_change());
  EXPECT_FALSE(fw.begin_change());
  EXPECT_EQ(fw.view(s)["busy"], true);
  const auto out = fw.apply("public");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "executable path unknown");
  fw.end_change(out);
  const auto v = fw.view(s);
  EXPECT_EQ(v.dump(), R"({"asked":true,"busy":false,"declined":false,"error":"executable path unknown","exe":"",)"
                      R"("lastMode":"private","mode":"","ruleExe":"","status":"checking"})");
  ASSERT_TRUE(fw.begin_change());  // a new change clears the last outcome
  EXPECT_EQ(fw.view(s)["error"], "");
}

}  // namespace
}  // namespace kb::app
