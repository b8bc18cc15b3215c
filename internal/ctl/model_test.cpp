#include <gtest/gtest.h>

#include "internal/ctl/model.hpp"

namespace kb::ctl {
namespace {

TEST(CtlModel, CommandEmptinessIgnoresTheChannel) {
  struct Case {
    const char* json;
    bool empty;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"ch":"1"})", true},
      {R"({"link":false})", true},
      {R"({"link":true})", false},
      {R"({"snap":true})", false},
      {R"({"on":false})", false},
      {R"({"bri":0})", false},
      {R"({"set":0})", false},
      {R"({"power":false})", false},
      {R"({"mode":"cool"})", false},
      {R"({"COLOR":"#ff0000"})", false},
  };
  for (const auto& c : cases) {
    auto cmd = cmd_from_json(util::parse_json(c.json).value());
    ASSERT_TRUE(cmd) << c.json;
    EXPECT_EQ(cmd->empty(), c.empty) << c.json;
  }
  EXPECT_FALSE(cmd_from_json(util::parse_json(R"({"bri":"x"})").value()));
  EXPECT_FALSE(cmd_from_json(util::parse_json(R"({"bri":1.5})").value()));
  EXPECT_FALSE(cmd_from_json(util::parse_json(R"({"on":1})").value()));
  EXPECT_FALSE(cmd_from_json(util::parse_json("[]").value()));
  EXPECT_EQ(cmd_from_json(util::parse_json(R"({"Bri":30})").value())->bri, 30);
}

TEST(CtlModel, StatesWriteTheirKeysInOrderWithTriStateNumbers) {
  State bare;
  EXPECT_EQ(util::dump_compact(to_json(bare)), R"({"type":"","ts":0})");
  bare.model = "Philips Hue";
  EXPECT_EQ(util::dump_compact(to_json(bare)), R"({"type":"","model":"Philips Hue","ts":0})");

  State s;
  s.type = "thermostat";
  Thermo t;
  t.set = 22;
  t.room = 0;
  t.min = 18;
  t.max = 30;
  t.step = 0.5;
  t.fans = std::vector<std::string>{"auto"};
  s.thermo = t;
  Channel ch;
  ch.id = "0";
  ch.kind = "switch";
  ch.w = 0;
  s.channels.push_back(ch);
  Meter m;
  m.kwh = 1.25;
  s.meters.push_back(m);
  s.err = "x";
  s.ts = 5;
  EXPECT_EQ(util::dump_compact(to_json(s)),
            R"({"type":"thermostat","thermo":{"on":false,"mode":"","fan":"","set":22,"room":0,"min":18,"max":30,)"
            R"("step":0.5,"modes":null,"fans":["auto"]},"channels":[{"id":"0","kind":"switch","on":false,"w":0}],)"
            R"("meters":[{"kwh":1.25}],"err":"x","ts":5})");
  Cam cam;
  State c;
  c.type = "camera";
  c.cam = cam;
  EXPECT_EQ(util::dump_compact(to_json(c)), R"({"type":"camera","cam":{"has_snap":false},"ts":0})");
  EXPECT_EQ(util::dump_compact(to_json(LoginResult{})), R"({"ok":false})");
}

}  // namespace
}  // namespace kb::ctl
