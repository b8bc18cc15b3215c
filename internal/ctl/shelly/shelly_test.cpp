#include <gtest/gtest.h>

#include <atomic>

#include "internal/ctl/drivers.hpp"
#include "internal/ctl/testing/driver_fixture.hpp"

namespace kb::ctl {
namespace {

using httpc::testing::Answer;
using httpc::testing::Seen;
using httpc::testing::TestServer;

constexpr const char* kAuth = "Basic YWRtaW46cHc=";  // admin:pw

class ShellyDriver : public testing::DriverTest {};

Answer shelly_gen1(const Seen& s) {
  if (s.path() == "/shelly") return Answer{200, R"({"type":"SHSW-25","mac":"x"})"};
  if (s.header("Authorization") != kAuth) return Answer{401, "{}"};
  if (s.path() == "/status") {
    return Answer{200, R"({"relays":[{"ison":true},{"ison":"yes"}],"meters":[{"power":12.375,"total":"90000"},{}]})"};
  }
  if (s.path() == "/settings") return Answer{200, R"({"relays":[{"name":"Lamp"},{"name":null}]})"};
  if (s.path() == "/relay/1") return Answer{200, R"({"ison":false})"};
  return Answer{404, "{}"};
}

TEST_F(ShellyDriver, FirstGenerationReadsRelaysWithNamesAndMetersAndLogsInOnlyWithAPassword) {
  TestServer dev(io.get_executor(), shelly_gen1);
  auto o = run("shelly", at(dev, {{"pass", "pw"}}));
  EXPECT_EQ(err_of(o), "");
  EXPECT_EQ(json_of(o),
            R"({"type":"switch","model":"Shelly SHSW-25","channels":[{"id":"0","name":"Lamp","kind":"switch",)"
            R"("on":true,"w":12.38,"kwh":1.5},{"id":"1","kind":"switch","on":false}],"ts":1700000000})");
  const auto seen = dev.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path(), "/shelly");
  EXPECT_EQ(seen[0].header("Authorization"), "");

  // A user name alone sends no credentials; the device then refuses.
  auto refused = run("shelly", at(dev, {{"user", "bob"}}));
  EXPECT_EQ(err_of(refused), "device needs a password");
  EXPECT_EQ(json_of(refused), R"({"type":"switch","need":"auth","err":"device needs a password","ts":1700000000})");
  EXPECT_EQ(dev.seen().back().header("Authorization"), "");

  auto switched = run("shelly", at(dev, {{"pass", "pw"}}), R"({"ch":"1","on":false})");
  EXPECT_EQ(err_of(switched), "");
  const auto after = dev.seen();
  EXPECT_EQ(after[after.size() - 3].target, "/relay/1?turn=off");
}

TEST_F(ShellyDriver, RefusalsComeWithAnEmptyStateAndSendNothing) {
  TestServer dev(io.get_executor(), shelly_gen1);
  struct Case {
    const char* cmd;
    const char* err;
  } cases[] = {
      {R"({"ch":"x","on":true})", "bad channel"},
      {R"({"bri":40})", "nothing to change"},  // the first generation only switches
      {R"({"mode":"cool"})", "nothing to change"},
  };
  for (const auto& c : cases) {
    auto o = run("shelly", at(dev, {{"pass", "pw"}}), c.cmd);
    EXPECT_EQ(err_of(o), c.err) << c.cmd;
    EXPECT_EQ(json_of(o), R"({"type":"","ts":1700000000})") << c.cmd;
  }
  ASSERT_EQ(dev.seen().size(), 1u);  // the detection only
}

TEST_F(ShellyDriver, FirstGenerationMeterShowsTheTotalFirst) {
  std::string status = R"({"relays":[{"ison":true}],"emeters":[{"power":230,"voltage":"231.5","total":1000},)"
                       R"({"power":100.5,"total":2510}]})";
  TestServer dev(io.get_executor(), [&](const Seen& s) {
    if (s.path() == "/shelly") return Answer{200, R"({"type":"SHEM"})"};
    if (s.path() == "/status") return Answer{200, status};
    return Answer{500, "oops"};
  });
  auto o = run("shelly", at(dev));
  EXPECT_EQ(json_of(o), R"({"type":"meter","model":"Shelly SHEM","meters":[{"id":"total","w":330.5,"kwh":3.51,)"
                        R"("total":true},{"id":"0","name":"L1","w":230,"kwh":1,"v":231.5},)"
                        R"({"id":"1","name":"L2","w":100.5,"kwh":2.51}],"ts":1700000000})");
}

TEST_F(ShellyDriver, LaterGenerationsMapComponentsInKeyOrderAndSetThroughRpc) {
  TestServer dev(io.get_executor(), [](const Seen& s) {
    if (s.path() == "/shelly") return Answer{200, R"({"gen":2,"app":"Pro4PM","model":"SPSW"})"};
    if (s.path() == "/rpc/Shelly.GetStatus") {
      return Answer{200, R"({"switch:1":{"output":false},"light:0":{"output":true,"brightness":40.7,"apower":"5"},)"
                         R"("switch:0":{"output":true,"apower":7.5,"aenergy":{"total":1234.5678}},"sys":{},)"
                         R"("em:0":{"total_act_power":10,"a_act_power":1,"a_voltage":230,"b_act_power":2,)"
                         R"("c_act_power":3},"emdata:0":{"total_act":5556}})"};
    }
    if (s.path() == "/rpc/Shelly.GetConfig") return Answer{200, R"({"switch:0":{"name":"Pump"}})"};
    return Answer{200, "{}"};
  });
  // "em:0" sorts before the channels, so the device reads as a meter.
  auto o = run("shelly", at(dev));
  EXPECT_EQ(json_of(o),
            R"({"type":"meter","model":"Shelly Pro4PM","channels":[{"id":"light:0","kind":"light","on":true,)"
            R"("w":5,"bri":40},{"id":"0","name":"Pump","kind":"switch","on":true,"w":7.5,"kwh":1.235},)"
            R"({"id":"1","kind":"switch","on":false}],"meters":[{"id":"total","w":10,"kwh":5.56,"total":true},)"
            R"({"id":"a","name":"L1","w":1,"v":230},{"id":"b","name":"L2","w":2},{"id":"c","name":"L3","w":3}],)"
            R"("ts":1700000000})");
  auto set = run("shelly", at(dev), R"({"ch":"light:0","bri":40})");
  EXPECT_EQ(err_of(set), "");
  auto seen = dev.seen();
  EXPECT_EQ(seen[seen.size() - 3].target, "/rpc/Light.Set?brightness=40&id=0");
  run("shelly", at(dev), R"({"on":true})");
  seen = dev.seen();
  EXPECT_EQ(seen[seen.size() - 3].target, "/rpc/Switch.Set?id=0&on=true");
}

TEST_F(ShellyDriver, DetectionIsKeptPerAddressAndFailuresAreNot) {
  std::atomic<bool> up{false};
  std::atomic<bool> later{false};
  TestServer dev(io.get_executor(), [&](const Seen& s) {
    if (s.path() == "/shelly") {
      if (!up) return Answer{.close_without_answer = true};
      return Answer{200, later ? R"({"gen":2})" : R"({"type":"SHSW-1"})"};
    }
    if (s.path() == "/status") return Answer{200, R"({"relays":[]})"};
    if (s.path() == "/relay/0") return Answer{500, R"({})"};
    return Answer{404, "{}"};
  });
  auto first = run("shelly", at(dev));
  EXPECT_EQ(err_of(first), "GET " + dev.base() + "/shelly: EOF");
  EXPECT_EQ(json_of(first), R"({"type":"switch","err":"GET )" + dev.base() + R"(/shelly: EOF","ts":1700000000})");
  up = true;
  EXPECT_EQ(json_of(run("shelly", at(dev))), R"({"type":"switch","model":"Shelly SHSW-1","ts":1700000000})");
  later = true;  // another generation now answers at the address: the old one is kept
  EXPECT_EQ(json_of(run("shelly", at(dev))), R"({"type":"switch","model":"Shelly SHSW-1","ts":1700000000})");
  auto failed = run("shelly", at(dev), R"({"on":true})");
  EXPECT_EQ(err_of(failed), "device answered HTTP 500");
  const auto seen = dev.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.path() == "/shelly"; }), 2);
}

TEST_F(ShellyDriver, CredentialsGoOnlyToTheRecordedDevice) {
  TestServer dev(io.get_executor(), shelly_gen1);
  Device d = at(dev, {{"pass", "pw"}});
  d.recorded_mac = "aa:bb:cc:dd:ee:01";
  {
    std::lock_guard lk(ft->mu);
    ft->arp["127.0.0.1"] = "aa:bb:cc:dd:ee:02";
  }
  auto o = run("shelly", d);
  EXPECT_EQ(json_of(o),
            R"({"type":"switch","err":"device changed: another device answers at this address","ts":1700000000})");
  for (const auto& s : dev.seen()) EXPECT_EQ(s.header("Authorization"), "") << s.target;
  {
    std::lock_guard lk(ft->mu);
    ft->arp["127.0.0.1"] = "AA:BB:CC:DD:EE:01";
  }
  EXPECT_EQ(err_of(run("shelly", d)), "");
  d.recorded_mac.clear();  // nothing recorded: nothing to compare
  {
    std::lock_guard lk(ft->mu);
    ft->arp["127.0.0.1"] = "aa:bb:cc:dd:ee:02";
  }
  EXPECT_EQ(err_of(run("shelly", d)), "");
}

TEST(ShellyAddress, PortZeroAndEightyAreLeftOut) {
  struct Case {
    std::int64_t port;
    const char* base;
  } cases[] = {{0, "http://10.0.0.5"}, {80, "http://10.0.0.5"}, {8080, "http://10.0.0.5:8080"}};
  for (const auto& c : cases) {
    Device d;
    d.addr = "10.0.0.5";
    d.port = c.port;
    EXPECT_EQ(http_base(d), c.base);
  }
}

TEST(DeviceNumbers, NumRoundsNumbersAndDecimalTextsToTwoPlaces) {
  struct Case {
    const char* json;
    std::optional<double> want;
  } cases[] = {
      {"1.125", 1.13},         {"-1.125", -1.13},      {"\"2.375\"", 2.38},    {"7", 7.0},
      {"\"x\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}, {"\"\"", std::nullopt},
      {"\"1e2\"", 100.0},
  };
  for (const auto& c : cases) EXPECT_EQ(num(util::parse_json(c.json).value()), c.want) << c.json;
}

}  // namespace
}  // namespace kb::ctl
