// The program signs in to a Home Assistant server in another network namespace (a fake
// on the far end of a veth pair), reads and changes its entities, keeps the refresh token
// across a restart and signs out, all through its local API.
#include <gtest/gtest.h>

#include <memory>

#include "internal/ctl/testing/fake_ha.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "tests/e2e/process.hpp"

namespace kb::e2e {
namespace {

using util::Json;

constexpr const char* kShareId = "d_hass0001";

struct HomeAssistantProgram : ::testing::Test {
  VethPair lan;
  asio::io_context io;
  util::testing::IoThreads threads{io, 2};
  std::unique_ptr<ctl::testing::FakeHa> ha;
  Instance inst{"ha"};

  void SetUp() override {
    if (lan.error) KB_SKIP_OR_FAIL(*lan.error);
    // The server listens on the far side only; its sockets stay in that namespace.
    on_thread_in(lan.ns[1], [&] {
      ha = std::make_unique<ctl::testing::FakeHa>(io.get_executor(), ctl::testing::FakeHaOptions{.mfa_code = "975310"},
                                                  httpc::testing::Mode::plain, VethPair::kIp[1]);
    });
    ha->set_states(Json::parse(R"([
      {"entity_id":"climate.hall","state":"heat","attributes":{"friendly_name":"Hall","hvac_modes":["off","heat"],"temperature":20}},
      {"entity_id":"light.desk","state":"off","attributes":{"supported_color_modes":["brightness"]}},
      {"entity_id":"sensor.power","state":"41.5","attributes":{"device_class":"power","unit_of_measurement":"W"}}
    ])"));
    inst.netns = lan.ns[0];
    // The device share as the program keeps it, its web port the server's.
    const Json share{{"id", kShareId},
                     {"name", "Home Assistant"},
                     {"kind", "device"},
                     {"subtype", "web"},
                     {"addr", VethPair::kIp[1]},
                     {"ports", Json::array({ha->port()})},
                     {"web", ha->port()},
                     {"ctl", "ha"},
                     {"added", 1},
                     {"enabled", true}};
    std::filesystem::create_directories(inst.data);
    ASSERT_TRUE(util::write_file(inst.data / "shares.json",
                                 util::dump_compact(Json{{"rev", 1}, {"shares", Json::array({share})}})));
  }
  void TearDown() override {
    ha.reset();
    threads.wind_down(std::chrono::seconds(5));
  }

  Json stored_share() {
    auto file = util::read_file(inst.data / "shares.json");
    EXPECT_TRUE(file);
    const Json all = util::parse_json(file.value_or("{}")).value_or(Json());
    for (const auto& s : all.value("shares", Json::array())) {
      if (s.value("id", "") == kShareId) return s;
    }
    return Json();
  }
  Json control(const std::string& cmd = "") {
    return inst.post("/api/ctl",
                     R"({"s":")" + std::string(kShareId) + "\"" + (cmd.empty() ? "" : ",\"cmd\":" + cmd) + "}");
  }
};

TEST_F(HomeAssistantProgram, SignsInReadsCommandsKeepsItsRefreshTokenAcrossARestartAndSignsOut) {
  pid_t pid = inst.spawn();
  ASSERT_TRUE(inst.wait_ready()) << inst.stderr_text();
  EXPECT_EQ(control()["need"], "login");

  const Json first = inst.post("/api/ctl/login", R"({"s":"d_hass0001","user":"ann","pass":"correct horse"})");
  ASSERT_EQ(first["mfa"], true) << first.dump();
  const std::string flow = first["flow"];
  EXPECT_EQ(inst.post("/api/ctl/login", R"({"s":"d_hass0001","flow":")" + flow + R"(","code":"975310"})"),
            Json::parse(R"({"ok":true})"));

  // The refresh token is stored, in a file only the user reads; no token reaches the state.
  const Json cfg = stored_share()["ctl_cfg"];
  ASSERT_TRUE(cfg.is_object()) << stored_share().dump();
  const std::string refresh = cfg.value("refresh", "");
  EXPECT_EQ(ha->live_refresh().count(refresh), 1u);
  EXPECT_EQ(cfg.size(), 1u) << cfg.dump();
  EXPECT_EQ(mode_of(inst.data / "shares.json"), 0600u);
  const std::string state = inst.state().dump();
  EXPECT_EQ(state.find(refresh), std::string::npos);
  EXPECT_EQ(state.find("access-"), std::string::npos);

  const Json read = control();
  EXPECT_EQ(read["type"], "thermostat") << read.dump();
  EXPECT_EQ(read["model"], "Hall");
  EXPECT_EQ(read["meters"][0]["w"], 41.5);
  EXPECT_EQ(control(R"({"set":21.5})")["thermo"]["set"], 21.5);
  EXPECT_EQ(control(R"({"ch":"light.desk","bri":60})")["channels"][0]["bri"], 60);
  const auto calls = ha->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/services/climate/set_temperature");
  EXPECT_EQ(util::dump_compact(calls[1].body), R"({"entity_id":"light.desk","brightness_pct":60})");
  EXPECT_EQ(ha->count("/auth/token"), 1);  // the exchange's access token served every request

  // A new process starts without access tokens: its first read refreshes one.
  inst.stop(pid);
  pid = inst.spawn();
  ASSERT_TRUE(inst.wait_ready()) << inst.stderr_text();
  EXPECT_EQ(control()["type"], "thermostat");
  EXPECT_EQ(ha->count("/auth/token"), 2);
  EXPECT_EQ(ha->last_form("/auth/token")["grant_type"], "refresh_token");
  EXPECT_EQ(control()["type"], "thermostat");
  EXPECT_EQ(ha->count("/auth/token"), 2);

  EXPECT_EQ(inst.post("/api/ctl/logout", R"({"s":"d_hass0001"})"), Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(ha->live_refresh().empty());
  EXPECT_FALSE(stored_share().contains("ctl_cfg")) << stored_share().dump();
  EXPECT_EQ(control()["need"], "login");
  inst.stop(pid);
}

}  // namespace
}  // namespace kb::e2e
