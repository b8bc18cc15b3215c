#include <gtest/gtest.h>

#include "internal/ctl/ha/ha.hpp"
#include "internal/ctl/testing/driver_fixture.hpp"
#include "internal/ctl/testing/fake_ha.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl {
namespace {

using testing::FakeHa;
using util::Json;

std::vector<ha::EntityState> ha_fixture(const char* json) { return ha::states_of(Json::parse(json)); }

std::string ha_ids(const std::vector<ha::EntityState>& v) {
  std::string out;
  for (const auto& e : v) out += (out.empty() ? "" : ",") + e.entity_id;
  return out;
}

const char* const kHaMixed = R"([
  {"entity_id":"sensor.power","state":"120","attributes":{"device_class":"power"}},
  {"entity_id":"switch.b","state":"on","attributes":{}},
  {"entity_id":"climate.z","state":"heat","attributes":{}},
  {"entity_id":"light.gone","state":"unavailable","attributes":{}},
  {"entity_id":"sensor.humidity","state":"40","attributes":{"device_class":"humidity"}},
  {"entity_id":"switch.a","state":"off","attributes":{}},
  {"entity_id":"climate.a","state":"off","attributes":{}},
  {"entity_id":"binary_sensor.door","state":"on","attributes":{}},
  {"entity_id":"light.x","state":"on","attributes":{}}
])";

TEST(HaPick, ConfiguredListOrRanks) {
  const auto all = ha_fixture(kHaMixed);
  struct Case {
    const char* entities;  // nullptr: not set
    std::string want;
  } cases[] = {
      {nullptr, "climate.a,climate.z,light.x,switch.a,switch.b,sensor.power"},
      {" \t ", "climate.a,climate.z,light.x,switch.a,switch.b,sensor.power"},
      {" switch.b , nope.none,light.gone,switch.b,sensor.humidity ", "switch.b,light.gone,switch.b,sensor.humidity"},
      {"binary_sensor.door", "binary_sensor.door"},
  };
  for (const auto& c : cases) {
    Device d;
    if (c.entities) d.cfg["entities"] = c.entities;
    EXPECT_EQ(ha_ids(ha::pick(d, all)), c.want) << (c.entities ? c.entities : "(none)");
  }
}

TEST(HaPick, AtMost16OfTheLowestRankAndId) {
  Json many = Json::array();
  for (int i = 19; i >= 0; --i) {
    many.push_back(
        Json{{"entity_id", util::sprintf("switch.s%02d", i)}, {"state", "on"}, {"attributes", Json::object()}});
  }
  many.push_back(Json{{"entity_id", "light.l"}, {"state", "on"}, {"attributes", Json::object()}});
  const auto picked = ha::pick(Device{}, ha::states_of(many));
  ASSERT_EQ(picked.size(), 16u);
  EXPECT_EQ(picked.front().entity_id, "light.l");
  EXPECT_EQ(picked[1].entity_id, "switch.s00");
  EXPECT_EQ(picked.back().entity_id, "switch.s14");
}

TEST(HaStates, TilesFromStateFixtures) {
  struct Case {
    const char* what;
    const char* states;
    std::string tile;
  } cases[] = {
      {"two climates: the first is the thermostat, the second is not shown",
       R"([{"entity_id":"climate.b","state":"heat_cool","attributes":{"friendly_name":"Hall","hvac_modes":["off","heat","heat_cool","fan_only"],"fan_modes":["low","high"],"fan_mode":"low","temperature":21.5,"current_temperature":"20.25","min_temp":10,"max_temp":30,"target_temp_step":0,"hvac_action":"heating"}},)"
       R"({"entity_id":"climate.c","state":"cool","attributes":{}}])",
       R"({"type":"thermostat","model":"Hall","thermo":{"on":true,"mode":"auto","fan":"low","set":21.5,"room":20.25,"min":10,"max":30,"step":0.5,"modes":["heat","auto","fan"],"fans":["low","high"],"running":true},"ts":0})"},
      {"a climate that is off",
       R"([{"entity_id":"climate.a","state":"off","attributes":{"hvac_modes":["off"],"target_temp_step":1,"current_temperature":"warm"}}])",
       R"({"type":"thermostat","model":"climate.a","thermo":{"on":false,"mode":"","fan":"","set":0,"min":7,"max":35,"step":1,"modes":null,"fans":null},"ts":0})"},
      {"lights: brightness, colours, an off light with and without dimming",
       R"([{"entity_id":"light.a","state":"on","attributes":{"brightness":255,"supported_color_modes":["hs"],"rgb_color":[255,8.9,0]}},)"
       R"({"entity_id":"light.b","state":"on","attributes":{"brightness":1}},)"
       R"({"entity_id":"light.c","state":"off","attributes":{"supported_color_modes":["color_temp"]}},)"
       R"({"entity_id":"light.d","state":"off","attributes":{"supported_color_modes":["onoff"]}},)"
       R"({"entity_id":"light.e","state":"unavailable","attributes":{"brightness":"127.5","rgb_color":[1,2]}}])",
       R"({"type":"light","model":"Home Assistant","channels":[{"id":"light.a","name":"light.a","kind":"light","on":true,"bri":100,"color":"#ff0800","has_color":true},{"id":"light.b","name":"light.b","kind":"light","on":true,"bri":0},{"id":"light.c","name":"light.c","kind":"light","on":false,"bri":0},{"id":"light.d","name":"light.d","kind":"light","on":false},{"id":"light.e","name":"light.e","kind":"light","on":false,"bri":50,"ro":true}],"ts":0})"},
      {"switch-like domains and a read-only binary sensor; the first channel decides the type",
       R"([{"entity_id":"input_boolean.guest","state":"on","attributes":{"friendly_name":"Guest"}},)"
       R"({"entity_id":"fan.f","state":"off","attributes":{}},)"
       R"({"entity_id":"binary_sensor.door","state":"on","attributes":{}},)"
       R"({"entity_id":"light.x","state":"on","attributes":{}}])",
       R"({"type":"switch","model":"Home Assistant","channels":[{"id":"input_boolean.guest","name":"Guest","kind":"switch","on":true},{"id":"fan.f","name":"fan.f","kind":"switch","on":false},{"id":"binary_sensor.door","name":"binary_sensor.door","kind":"switch","on":true,"ro":true},{"id":"light.x","name":"light.x","kind":"light","on":true}],"ts":0})"},
      {"meters: W, kW, kWh, other units rounded, text states",
       R"([{"entity_id":"sensor.p","state":"1.25","attributes":{"unit_of_measurement":"kW"}},)"
       R"({"entity_id":"sensor.w","state":"80","attributes":{"unit_of_measurement":"W"}},)"
       R"({"entity_id":"sensor.e","state":"12.5","attributes":{"unit_of_measurement":"kWh"}},)"
       R"({"entity_id":"sensor.t","state":"1.25","attributes":{"unit_of_measurement":"°C"}},)"
       R"({"entity_id":"sensor.n","state":"3.04","attributes":{"unit_of_measurement":"kwh"}},)"
       R"({"entity_id":"sensor.u","state":"unknown","attributes":{"unit_of_measurement":"W"}},)"
       R"({"entity_id":"sensor.nan","state":"NaN","attributes":{}}])",
       R"({"type":"meter","model":"Home Assistant","meters":[{"id":"sensor.p","name":"sensor.p","w":1250},{"id":"sensor.w","name":"sensor.w","w":80},{"id":"sensor.e","name":"sensor.e","kwh":12.5},{"id":"sensor.t","name":"sensor.t","value":"1.3","unit":"°C"},{"id":"sensor.n","name":"sensor.n","value":"3","unit":"kwh"},{"id":"sensor.u","name":"sensor.u","value":"unknown","unit":"W"},{"id":"sensor.nan","name":"sensor.nan","value":"NaN"}],"ts":0})"},
      {"channels beside meters make no meter tile",
       R"([{"entity_id":"sensor.t","state":"20","attributes":{}},{"entity_id":"switch.s","state":"on","attributes":{}}])",
       R"({"type":"switch","model":"Home Assistant","channels":[{"id":"switch.s","name":"switch.s","kind":"switch","on":true}],"meters":[{"id":"sensor.t","name":"sensor.t","value":"20"}],"ts":0})"},
      {"nothing", "[]", R"({"type":"switch","model":"Home Assistant","ts":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::dump_compact(to_json(ha::state_of(ha_fixture(c.states)))), c.tile) << c.what;
  }
}

// A signed-in device on the fake, and the service calls its commands make.
class HaCommands : public testing::DriverTest {
 protected:
  void SetUp() override {
    fake.set_states(Json::parse(R"([
      {"entity_id":"climate.hall","state":"heat","attributes":{"hvac_modes":["off","heat","heat_cool","fan_only"],"temperature":20}},
      {"entity_id":"climate.zz","state":"heat","attributes":{}},
      {"entity_id":"light.desk","state":"on","attributes":{"brightness":128,"supported_color_modes":["hs"]}},
      {"entity_id":"switch.pump","state":"off","attributes":{}},
      {"entity_id":"sensor.power","state":"5","attributes":{"device_class":"power","unit_of_measurement":"W"}},
      {"entity_id":"binary_sensor.door","state":"on","attributes":{}}
    ])"));
    dev = at(fake.server(), {{"entities", "climate.hall,light.desk,switch.pump,sensor.power,binary_sensor.door"}});
    dev.save_cfg = [this](Config c) { dev.cfg["refresh"] = c["refresh"]; };
    auto r =
        asio::co_spawn(asio::make_strand(io), ha_login(*ctl, dev, "ann", "correct horse", "", ""), asio::use_future)
            .get();
    ASSERT_TRUE(r && r->ok);
  }
  Outcome command(const std::string& json) {
    auto cmd = cmd_from_json(Json::parse(json)).value();
    return asio::co_spawn(asio::make_strand(io), ctl->run("ha", dev, cmd), asio::use_future).get();
  }

  FakeHa fake{io.get_executor()};
  Device dev;
};

TEST_F(HaCommands, EachCommandIsOneServiceCallThenAFreshRead) {
  struct Case {
    std::string cmd;
    std::string call;  // path and body, empty for none
  } cases[] = {
      {R"({"ch":"light.desk","bri":0,"color":"#FF8000"})",
       R"(/api/services/light/turn_on {"entity_id":"light.desk","brightness_pct":1,"rgb_color":[255,128,0]})"},
      {R"({"ch":"light.desk","on":true,"bri":250,"color":"#zz0000"})",
       R"(/api/services/light/turn_on {"entity_id":"light.desk","brightness_pct":100})"},
      {R"({"ch":"light.desk","on":false,"bri":40})", R"(/api/services/light/turn_off {"entity_id":"light.desk"})"},
      {R"({"ch":"switch.pump","on":true,"bri":40})", R"(/api/services/switch/turn_on {"entity_id":"switch.pump"})"},
      {R"({"ch":"binary_sensor.door","on":false})", ""},
      {R"({"ch":"sensor.power","on":true})", ""},
      {R"({"power":false,"set":22})", R"(/api/services/climate/turn_off {"entity_id":"climate.hall"})"},
      {R"({"set":21.5,"mode":"auto"})",
       R"(/api/services/climate/set_temperature {"entity_id":"climate.hall","temperature":21.5})"},
      {R"({"mode":"auto","fan":"low"})",
       R"(/api/services/climate/set_hvac_mode {"entity_id":"climate.hall","hvac_mode":"heat_cool"})"},
      {R"({"mode":"dry"})", R"(/api/services/climate/set_hvac_mode {"entity_id":"climate.hall","hvac_mode":"dry"})"},
      {R"({"fan":"low"})", R"(/api/services/climate/set_fan_mode {"entity_id":"climate.hall","fan_mode":"low"})"},
      {R"({"link":true})", ""},
  };
  for (const auto& c : cases) {
    const auto calls_before = fake.calls().size();
    const int reads_before = fake.count("/api/states");
    const Outcome out = command(c.cmd);
    EXPECT_FALSE(out.err) << c.cmd << ": " << err_of(out);
    EXPECT_EQ(out.state.type, "thermostat") << c.cmd;
    const auto calls = fake.calls();
    std::string made;
    for (auto i = calls_before; i < calls.size(); ++i) made += calls[i].path + " " + util::dump_compact(calls[i].body);
    EXPECT_EQ(made, c.call) << c.cmd;
    EXPECT_EQ(fake.count("/api/states") - reads_before, 2) << c.cmd;
  }
}

TEST_F(HaCommands, RefusalsOfCommands) {
  EXPECT_EQ(err_of(command(R"({"ch":"light.unknown","on":true})")), "unknown entity");
  EXPECT_EQ(json_of(command(R"({"ch":"light.unknown","on":true})")), R"({"type":"","ts":1700000000})");
  // A channel that is not shown (the configured list leaves the second climate out).
  EXPECT_EQ(err_of(command(R"({"ch":"climate.zz","power":true})")), "unknown entity");
  // Not signed in: nothing is sent.
  const auto seen = fake.server().seen().size();
  Device out = dev;
  out.cfg.erase("refresh");
  auto cmd = cmd_from_json(Json::parse(R"({"power":true})")).value();
  auto r = asio::co_spawn(asio::make_strand(io), ctl->run("ha", out, cmd), asio::use_future).get();
  EXPECT_EQ(json_of(r), R"({"type":"switch","need":"login","ts":1700000000})");
  EXPECT_EQ(fake.server().seen().size(), seen);
  // The server refuses the service.
  httpc::testing::TestServer refusing(io.get_executor(), [](const httpc::testing::Seen& s) {
    if (s.path() == "/api/states") return httpc::testing::Answer{200, R"([{"entity_id":"switch.s","state":"on"}])"};
    return httpc::testing::Answer{400, R"({"message":"bad"})"};
  });
  Device bad = at(refusing, {{"token", "long-lived"}});
  cmd = cmd_from_json(Json::parse(R"({"ch":"switch.s","on":false})")).value();
  r = asio::co_spawn(asio::make_strand(io), ctl->run("ha", bad, cmd), asio::use_future).get();
  EXPECT_EQ(err_of(r), "home assistant switch.turn_off: http 400");
}

}  // namespace
}  // namespace kb::ctl
