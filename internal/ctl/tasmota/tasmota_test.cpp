#include <gtest/gtest.h>

#include "internal/ctl/testing/driver_fixture.hpp"

namespace kb::ctl {
namespace {

using httpc::testing::Answer;
using httpc::testing::Seen;
using httpc::testing::TestServer;

class TasmotaDriver : public testing::DriverTest {};

// A plug with a password: every command needs it; "Dimmer" fails.
Answer tasmota_plug(const Seen& s, const std::string& status) {
  if (s.path() != "/cm") return Answer{404, "{}"};
  if (s.query().find("password=pw") == std::string::npos) {
    return Answer{200, R"({"WARNING":"Need user=<username>&Password=<password>"})"};
  }
  if (s.query().starts_with("cmnd=Dimmer")) return Answer{500, R"({"Command":"Error"})"};
  if (s.query().starts_with("cmnd=Status+0")) return Answer{200, status};
  return Answer{200, R"({"POWER":"ON"})"};
}

TEST_F(TasmotaDriver, PowerKeysSortAsTextAndNamesGoByThatPosition) {
  const std::string status =
      R"({"Status":{"DeviceName":"Strip","FriendlyName":["a","b","c",7]},"StatusSTS":{"POWER2":"OFF",)"
      R"("POWER10":"ON","POWER1":"ON","POWER123":"ON","POWERX":"ON","Dimmer":40}})";
  TestServer dev(io.get_executor(), [&](const Seen& s) { return tasmota_plug(s, status); });
  auto o = run("tasmota", at(dev, {{"pass", "pw"}}));
  EXPECT_EQ(err_of(o), "");
  EXPECT_EQ(json_of(o), R"({"type":"switch","model":"Tasmota Strip","channels":[{"id":"1","name":"a",)"
                        R"("kind":"switch","on":true},{"id":"10","name":"b","kind":"switch","on":true},)"
                        R"({"id":"2","name":"c","kind":"switch","on":false}],"ts":1700000000})");
  ASSERT_EQ(dev.seen().size(), 1u);
  EXPECT_EQ(dev.seen()[0].target, "/cm?cmnd=Status+0&password=pw&user=admin");
}

TEST_F(TasmotaDriver, DimmerColourAndSensorRules) {
  struct Case {
    const char* sts;
    const char* channels;
  } cases[] = {
      {R"({"POWER":"ON","Dimmer":30.9,"Color":"FF8000FF"})",
       R"([{"id":"1","kind":"light","on":true,"bri":30,"color":"#ff8000","has_color":true}])"},
      {R"({"POWER":"OFF","Dimmer":30,"Color":"255,128,0"})", R"([{"id":"1","kind":"light","on":false,"bri":30}])"},
      {R"({"POWER":"on","Dimmer":"30"})", R"([{"id":"1","kind":"switch","on":false}])"},
  };
  for (const auto& c : cases) {
    const std::string status = std::string(R"({"StatusSTS":)") + c.sts + "}";
    TestServer dev(io.get_executor(), [&](const Seen& s) { return tasmota_plug(s, status); });
    auto o = run("tasmota", at(dev, {{"pass", "pw"}}));
    auto j = util::parse_json(json_of(o)).value();
    EXPECT_EQ(util::dump_compact(j["channels"]), c.channels) << c.sts;
  }
  const std::string sensors = R"({"StatusSNS":{"Time":"x","ENERGY":{"Power":"12.5","Total":3.456,"Voltage":230},)"
                              R"("AM2301":{"Temperature":21.456,"Humidity":40}}})";
  TestServer dev(io.get_executor(), [&](const Seen& s) { return tasmota_plug(s, sensors); });
  auto o = run("tasmota", at(dev, {{"pass", "pw"}}));
  EXPECT_EQ(json_of(o), R"({"type":"meter","model":"Tasmota","meters":[{"id":"energy","w":12.5,"kwh":3.46,"v":230,)"
                        R"("total":true},{"id":"AM2301Temperature","name":"AM2301","value":"21.46","unit":"°C"},)"
                        R"({"id":"AM2301Humidity","name":"AM2301","value":"40","unit":"%"}],"ts":1700000000})");
}

TEST_F(TasmotaDriver, CommandsGoInOrderAndTheFirstFailureStopsTheRest) {
  TestServer dev(io.get_executor(), [](const Seen& s) { return tasmota_plug(s, R"({"StatusSTS":{"POWER":"ON"}})"); });
  auto o = run("tasmota", at(dev, {{"pass", "pw"}, {"user", "me"}}), R"({"on":true,"bri":30,"color":"#00ff00"})");
  EXPECT_EQ(err_of(o), "device answered HTTP 500");
  EXPECT_EQ(json_of(o), R"({"type":"switch","err":"device answered HTTP 500","ts":1700000000})");
  const auto seen = dev.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query(), "cmnd=Power1+On&password=pw&user=me");
  EXPECT_EQ(seen[1].query(), "cmnd=Dimmer+30&password=pw&user=me");

  auto ok = run("tasmota", at(dev, {{"pass", "pw"}}), R"({"ch":"2","on":false,"color":"#00FF00"})");
  EXPECT_EQ(err_of(ok), "");
  const auto more = dev.seen();
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(more[2].query(), "cmnd=Power2+Off&password=pw&user=admin");
  EXPECT_EQ(more[3].query(), "cmnd=Color+00FF00&password=pw&user=admin");
  EXPECT_EQ(more[4].query(), "cmnd=Status+0&password=pw&user=admin");
}

TEST_F(TasmotaDriver, RefusalsAndTheMissingPassword) {
  TestServer dev(io.get_executor(), [](const Seen& s) { return tasmota_plug(s, "{}"); });
  struct Case {
    const char* cmd;
    const char* err;
  } cases[] = {
      {R"({"ch":"a","on":true})", "bad channel"},  {R"({"color":"#f00"})", "bad color"},
      {R"({"color":"#00ff0g"})", "bad color"},     {R"({"color":"00ff00x"})", "bad color"},
      {R"({"mode":"heat"})", "nothing to change"},
  };
  for (const auto& c : cases) {
    auto o = run("tasmota", at(dev, {{"pass", "pw"}}), c.cmd);
    EXPECT_EQ(err_of(o), c.err) << c.cmd;
    EXPECT_EQ(json_of(o), R"({"type":"","ts":1700000000})") << c.cmd;
  }
  EXPECT_TRUE(dev.seen().empty());
  auto o = run("tasmota", at(dev));
  EXPECT_EQ(err_of(o), "device needs a password");
  EXPECT_EQ(o.state.type, "switch");
  EXPECT_EQ(o.state.need, "auth");
  EXPECT_EQ(o.state.err, "Need user=<username>&Password=<password>");
  EXPECT_EQ(dev.seen().at(0).query(), "cmnd=Status+0");
}

}  // namespace
}  // namespace kb::ctl
