#include <gtest/gtest.h>

#include <atomic>

#include "internal/ctl/hue/hue.hpp"
#include "internal/ctl/testing/driver_fixture.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::ctl {
namespace {

using httpc::testing::Answer;
using httpc::testing::Seen;
using httpc::testing::TestServer;

constexpr const char* kLights =
    R"({"10":{"name":"Desk","type":"Extended color light","state":{"on":true,"bri":127,"xy":[0.7006,0.2993],)"
    R"("colormode":"xy","reachable":true}},"2":{"name":"Hall","type":"Color temperature light","state":{"on":true,)"
    R"("bri":1,"xy":[0.3227,0.329],"ct":300,"colormode":"ct"}},"1":{"name":"Porch","type":"Dimmable light",)"
    R"("state":{"on":true,"reachable":false}},"x":{"name":7}})";

// A bridge whose button is pressed at a chosen link try; "USERNAME-SECRET" is the user it hands out.
struct Bridge {
  mutable std::atomic<int> press_at_try{0};  // the button is pressed during this link try
  std::atomic<int> refuse_with{0};           // an error type other than 101 for every link try
  mutable std::atomic<bool> pressed_now{false};

  Answer operator()(const Seen& s) const {
    if (s.method == "POST" && s.path() == "/api") {
      if (press_at_try && --press_at_try == 0) pressed_now = true;
      if (refuse_with) return Answer{200, R"([{"error":{"type":7,"address":"","description":"invalid value"}}])"};
      if (!pressed_now) return Answer{200, R"([{"error":{"type":101,"description":"link button not pressed"}}])"};
      return Answer{200, R"([{"success":{"username":"USERNAME-SECRET"}}])"};
    }
    if (s.path() == "/api/USERNAME-SECRET/lights") return Answer{200, kLights};
    if (s.path().starts_with("/api/USERNAME-SECRET/lights/2/")) {
      return Answer{200, R"([{"error":{"type":201,"description":"parameter, bri, is not modifiable"}}])"};
    }
    if (s.method == "PUT" && s.path().starts_with("/api/USERNAME-SECRET/lights/")) {
      return Answer{200, R"([{"success":{}}])"};
    }
    if (s.path().starts_with("/api/gone/")) return Answer{.close_without_answer = true};
    return Answer{200, R"([{"error":{"type":1,"description":"unauthorized user"}}])"};
  }
};

class HueDriver : public testing::DriverTest {
 protected:
  Bridge bridge;
  TestServer dev{io.get_executor(), [this](const Seen& s) { return bridge(s); }};
  std::mutex mu;
  std::vector<Config> saved;  // guarded by mu
  util::testing::Waiter waiter;

  Device bridge_device(Config cfg = {}) {
    Device d = at(dev, std::move(cfg));
    d.save_cfg = [this](Config c) {
      {
        std::lock_guard lk(mu);
        saved.push_back(std::move(c));
      }
      waiter.notify();
    };
    return d;
  }
  int link_tries() {
    int n = 0;
    for (const auto& s : dev.seen()) n += s.method == "POST";
    return n;
  }
};

TEST_F(HueDriver, LinkWindowRunsOnItsOwnUntilTheButtonIsPressedAndSavesOnlyTheUser) {
  auto first = run("hue", bridge_device({{"https", "1"}}));
  EXPECT_EQ(json_of(first), R"({"type":"light","model":"Philips Hue","need":"link","ts":1700000000})");
  bridge.press_at_try = 3;
  auto opened = run("hue", bridge_device({{"https", "1"}}), R"({"link":true})");
  EXPECT_EQ(opened.state.need, "link");  // at once: the window runs beside the request
  EXPECT_LE(opened.state.linking, 31);
  // The task keeps asking on its own until the button is pressed at its third try.
  ASSERT_TRUE(waiter.wait_until([&] {
    std::lock_guard lk(mu);
    return !saved.empty();
  }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (Config{{"user", "USERNAME-SECRET"}}));  // "https" was only for the call
  }
  EXPECT_EQ(link_tries(), 3);
  auto after = run("hue", bridge_device());
  EXPECT_EQ(after.state.linking, 0);
  EXPECT_EQ(after.state.err, "");
}

TEST_F(HueDriver, AnUnpressedButtonEndsInLinkTimeoutAndARefusalIsKept) {
  run("hue", bridge_device(), R"({"link":true})");
  ASSERT_TRUE(waiter.wait_until([&] { return run("hue", bridge_device()).state.err == "link_timeout"; }));
  const int tries = link_tries();
  EXPECT_GE(tries, 19);  // one every 1.5 s of the 30 s window
  EXPECT_LE(tries, 21);
  for (auto d : ft->sleeps()) EXPECT_EQ(d, std::chrono::milliseconds(1500));

  bridge.refuse_with = 7;  // a new request opens a new window
  auto reopened = run("hue", bridge_device(), R"({"link":true})");
  EXPECT_EQ(reopened.state.need, "link");
  ASSERT_TRUE(waiter.wait_until([&] { return run("hue", bridge_device()).state.err == "invalid value"; }));
  const int before = link_tries();
  run("hue", bridge_device(), R"({"link":true})");  // a refused window is replaced by a new one
  ASSERT_TRUE(waiter.wait_until([&] { return link_tries() > before; }));
}

TEST_F(HueDriver, LightsAreListedByNumberWithTheirBrightnessColourAndReach) {
  auto o = run("hue", bridge_device({{"user", "USERNAME-SECRET"}}));
  EXPECT_EQ(err_of(o), "");
  EXPECT_EQ(json_of(o),
            R"({"type":"light","model":"Philips Hue","channels":[{"id":"1","name":"Porch","kind":"light",)"
            R"("on":false,"ro":true},{"id":"2","name":"Hall","kind":"light","on":true,"bri":1},{"id":"10",)"
            R"("name":"Desk","kind":"light","on":true,"bri":50,"color":"#ff0000","has_color":true}],"ts":1700000000})");

  auto stranger = run("hue", bridge_device({{"user", "nobody"}}));
  EXPECT_EQ(json_of(stranger),
            R"({"type":"light","model":"Philips Hue","need":"link","err":"unauthorized","ts":1700000000})");

  auto gone = run("hue", bridge_device({{"user", "gone"}}));
  EXPECT_EQ(err_of(gone), "GET " + dev.base() + "/api/…/lights: EOF");  // the user name is masked
  EXPECT_EQ(gone.state.type, "light");
}

TEST_F(HueDriver, ChangesSendTheBridgeFormSpacedPerBridge) {
  struct Case {
    const char* cmd;
    const char* body;
  } cases[] = {
      {R"({"ch":"10","bri":50})", R"({"bri":127,"on":true})"},
      {R"({"ch":"10","bri":0})", R"({"bri":1,"on":true})"},
      {R"({"ch":"10","bri":100})", R"({"bri":254,"on":true})"},
      {R"({"ch":"10","on":false,"bri":30})", R"({"bri":76,"on":true})"},
      {R"({"ch":"10","color":"#ff0000"})", R"({"on":true,"xy":[0.7006,0.2993]})"},
      {R"({"ch":"10","color":"ff0000"})", R"({"on":true,"xy":[0.7006,0.2993]})"},
      {R"({"ch":"10","color":"#000000"})", R"({"on":true,"xy":[0.3227,0.329]})"},
      {R"({"ch":"10","color":"#f00"})", R"({})"},
      {R"({"ch":"10","on":false})", R"({"on":false})"},
  };
  for (const auto& c : cases) {
    auto o = run("hue", bridge_device({{"user", "USERNAME-SECRET"}}), c.cmd);
    EXPECT_EQ(err_of(o), "") << c.cmd;
    const auto seen = dev.seen();
    const Seen& put = seen[seen.size() - 2];
    EXPECT_EQ(put.method, "PUT") << c.cmd;
    EXPECT_EQ(put.path(), "/api/USERNAME-SECRET/lights/10/state");
    EXPECT_EQ(put.body, c.body) << c.cmd;
  }
  // The fake clock stands still between the changes: each later one waited 120 ms.
  const auto sleeps = ft->sleeps();
  ASSERT_EQ(sleeps.size(), std::size(cases) - 1);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(120));

  auto refused = run("hue", bridge_device({{"user", "USERNAME-SECRET"}}), R"({"ch":"2","bri":10})");
  EXPECT_EQ(err_of(refused), "");
  EXPECT_EQ(refused.state.err, "parameter, bri, is not modifiable");
  EXPECT_EQ(refused.state.channels.size(), 3u);

  const auto before = dev.seen().size();
  for (const char* bad : {R"({"ch":"1/../../config","on":true})", R"({"ch":"-1","on":true})"}) {
    auto o = run("hue", bridge_device({{"user", "USERNAME-SECRET"}}), bad);
    EXPECT_EQ(err_of(o), "bad channel") << bad;
  }
  EXPECT_EQ(dev.seen().size(), before);
  auto unlinked = run("hue", bridge_device(), R"({"ch":"1","on":true})");
  EXPECT_EQ(json_of(unlinked), R"({"type":"light","need":"link","ts":1700000000})");
}

TEST(HueColours, ConversionsRoundAsTheBridgeExpects) {
  struct Rgb {
    std::uint32_t rgb;
    double x, y;
  } to_xy[] = {{0xFF0000, 0.7006, 0.2993}, {0xFFFFFF, 0.3227, 0.329}, {0x000000, 0.3227, 0.329}};
  for (const auto& c : to_xy) {
    auto [x, y] = hue::rgb_to_xy(c.rgb);
    EXPECT_DOUBLE_EQ(x, c.x) << std::hex << c.rgb;
    EXPECT_DOUBLE_EQ(y, c.y) << std::hex << c.rgb;
  }
  EXPECT_EQ(hue::xy_to_rgb(0.7006, 0.2993), 0xFF0000u);
  EXPECT_EQ(hue::xy_to_rgb(0.3227, 0.329), 0xFFFFFFu);
  EXPECT_EQ(hue::xy_to_rgb(0.5, 0), 0xFFFFFFu);
  struct Hex {
    const char* text;
    std::optional<std::uint32_t> v;
  } hex[] = {{"#ff0000", 0xFF0000},      {" #00FFaa ", 0x00FFAA},   {"ff0000", 0xFF0000}, {"#f00", std::nullopt},
             {"##ff0000", std::nullopt}, {"#ff00zz", std::nullopt}, {"", std::nullopt}};
  for (const auto& h : hex) EXPECT_EQ(hue::parse_hex(h.text), h.v) << h.text;
  struct Bri {
    std::int64_t percent, bridge;
  } bri[] = {{50, 127}, {0, 1}, {100, 254}, {30, 76}, {200, 254}};
  for (const auto& b : bri) EXPECT_EQ(hue::bri_to_bridge(b.percent), b.bridge) << b.percent;
  EXPECT_EQ(hue::bri_from_bridge(127), 50);
  EXPECT_EQ(hue::bri_from_bridge(1), 1);
  EXPECT_EQ(hue::bri_from_bridge(254), 100);
}

}  // namespace
}  // namespace kb::ctl
