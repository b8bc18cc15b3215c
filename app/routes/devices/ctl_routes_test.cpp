#include <gtest/gtest.h>

#include "app/testing/api_server.hpp"
#include "app/testing/two_apps.hpp"
#include "internal/ctl/testing/fake_ha.hpp"
#include "internal/httpc/testing/test_server.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/waiter.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace kb::app {
namespace {

using httpc::testing::Answer;
using httpc::testing::Seen;
using httpc::testing::TestServer;
using node::testing::probe;

// The device shares sit at a home-network address; the dialer takes every device
// connection to the fake on loopback instead. The computer is on that home network.
class CtlRoutes : public test_support::ApiServer {
 protected:
  void before_app() override {
    home_net_sources.current = [] { return lan::NetSig{{"10.77.0.0/24"}, "10.77.0.1", "aa:aa:aa:aa:aa:01"}; };
    home_net_sources.arp = [] { return std::map<std::string, std::string>{}; };
    ctl_options.dialer = [this](std::string, std::uint16_t) -> Task<Result<asio::ip::tcp::socket>> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), fake_port.load()}, use_tuple);
      if (ec) co_return fail(Error("connect", ec));
      co_return std::move(s);
    };
  }
  std::string add(const std::string& ctl, bool tls = false) {
    node::DeviceSpec spec;
    spec.name = "dev";
    spec.subtype = "web";
    spec.addr = "10.77.0.5";
    spec.ports = {80};
    spec.web = 80;
    spec.tls = tls;
    spec.ctl = ctl;
    auto s = app->node().add_device(spec);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->id : std::string();
  }
  std::string ctl_body(const std::string& id, const std::string& cmd = "") {
    return R"({"h":"","s":")" + id + "\"" + (cmd.empty() ? "" : R"(,"cmd":)" + cmd) + "}";
  }
  std::map<std::string, std::string> stored_cfg(const std::string& id) {
    return probe(app->node()).shares().get(id)->ctl_cfg;
  }
  bool logged(std::string_view part) {
    for (const auto& l : app->logs()) {
      if (l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::atomic<std::uint16_t> fake_port{1};
};

Answer tasmota_fake(const Seen& s) {
  if (s.query().starts_with("cmnd=Status+0")) return Answer{200, R"({"StatusSTS":{"POWER":"ON"}})"};
  return Answer{200, R"({"POWER":"ON"})"};
}

TEST_F(CtlRoutes, ReadsAndChangesOwnDevicesThroughTheirDrivers) {
  TestServer dev(io.get_executor(), tasmota_fake);
  fake_port = dev.port();
  const std::string id = add("tasmota");
  auto read = api("POST", "/api/ctl", ctl_body(id));
  EXPECT_EQ(read.status, 200);
  auto j = util::parse_json(read.body).value();
  EXPECT_EQ(j["type"], "switch");
  EXPECT_EQ(util::dump_compact(j["channels"]), R"([{"id":"1","kind":"switch","on":true}])");
  EXPECT_GT(j["ts"].get<std::int64_t>(), 0);
  auto change = api("POST", "/api/ctl", R"({"S":")" + id + R"(","CMD":{"on":false}})");
  EXPECT_EQ(change.status, 200) << change.body;
  const auto seen = dev.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].query(), "cmnd=Power1+Off");
  EXPECT_EQ(seen[1].header("Host"), "10.77.0.5");

  struct Case {
    std::string body;
    std::string code;
  } refusals[] = {
      {ctl_body("d_nothere1"), "err.s.forbidden"},
      {ctl_body(add("")), "err.s.forbidden"},
      {ctl_body(id, R"({"bri":"x"})"), "err.s.io_error"},
      {"[1,2]", "err.generic"},
      {R"({"s":5})", "err.generic"},
      {R"({"h":"12D3KooWSomething","s":")" + id + "\"}", "err.s.forbidden"},
  };
  for (const auto& r : refusals) {
    auto a = api("POST", "/api/ctl", r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(util::parse_json(a.body).value().value("code", ""), r.code) << r.body << ": " << a.body;
  }
}

TEST_F(CtlRoutes, AFailingDeviceAnswersAStateWithItsErrorAndIsLogged) {
  {
    TestServer gone(io.get_executor(), tasmota_fake);
    fake_port = gone.port();
  }
  const std::string id = add("tasmota");
  app->node().set_share_ctl_cfg(id, {{"pass", "hunter2"}});
  auto a = api("POST", "/api/ctl", ctl_body(id));
  EXPECT_EQ(a.status, 200);
  auto j = util::parse_json(a.body).value();
  EXPECT_EQ(j["type"], "switch");
  EXPECT_EQ(j["err"], "GET http://10.77.0.5/cm: connection refused");
  EXPECT_TRUE(logged("[CTL] " + id + " tasmota: GET http://10.77.0.5/cm: connection refused"));
  EXPECT_FALSE(logged("hunter2"));
}

// Device clients whose time-out is only a hang guard, for answers that take long to move
// on a busy machine.
class PatientCtlRoutes : public CtlRoutes {
 protected:
  void before_app() override {
    CtlRoutes::before_app();
    ctl_options.client_timeout = std::chrono::minutes(2);
  }
};

// A device answering 5 MiB (read up to 4 MiB, whose cut text the decoder quotes) fills
// neither the state it answers, nor the event log, nor every later state answer.
TEST_F(PatientCtlRoutes, AnOversizedAnswerLeavesStatesAndLogOfNormalSize) {
  const std::string huge = R"({"StatusSTS":{"POWER":")" + std::string(5 << 20, 'x') + "\"}}";
  TestServer dev(io.get_executor(), [&](const Seen&) { return Answer{200, huge}; });
  fake_port = dev.port();
  const std::string id = add("tasmota");
  const std::size_t normal_state = api("GET", "/api/state").body.size();
  for (int read = 0; read < 3; ++read) {
    auto a = api("POST", "/api/ctl", ctl_body(id));
    EXPECT_EQ(a.status, 200);
    EXPECT_LE(a.body.size(), 1024u);
    auto j = util::parse_json(a.body);
    ASSERT_TRUE(j) << a.body.substr(0, 300);
    const std::string err = j->value("err", "");
    EXPECT_TRUE(err.starts_with("bad answer (HTTP 200): ")) << err.substr(0, 300);
    EXPECT_LE(err.size(), util::kOutsideTextLimit);
  }
  EXPECT_TRUE(logged("[CTL] " + id + " tasmota: bad answer (HTTP 200): "));
  for (const auto& l : app->logs()) EXPECT_LE(l.text.size(), 2 * util::kOutsideTextLimit) << l.text.substr(0, 300);
  EXPECT_LE(api("GET", "/api/state").body.size(), normal_state + 8 * 1024);
}

TEST_F(CtlRoutes, ConfigurationIsStoredQuietlyWithinItsLimits) {
  const std::string id = add("shelly");
  const auto rev = probe(app->node()).shares().rev();
  const std::string long_key(33, 'k');
  const std::string long_value(4097, 'v');
  auto a = api("POST", "/api/ctl/cfg",
               R"({"s":")" + id + R"(","cfg":{"user":"bob","pass":"s3cret",")" + long_key + R"(":"x","big":")" +
                   long_value + R"("}})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(stored_cfg(id), (std::map<std::string, std::string>{{"pass", "s3cret"}, {"user", "bob"}}));
  auto removed = api("POST", "/api/ctl/cfg", R"({"s":")" + id + R"(","cfg":{"user":""}})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(stored_cfg(id), (std::map<std::string, std::string>{{"pass", "s3cret"}}));
  EXPECT_EQ(probe(app->node()).shares().rev(), rev);
  EXPECT_FALSE(logged("s3cret"));

  const std::string driverless = add("");
  EXPECT_EQ(api("POST", "/api/ctl/cfg", R"({"s":")" + driverless + R"(","cfg":{"a":"b"}})").status, 200);
  auto unknown = api("POST", "/api/ctl/cfg", R"({"s":"d_nothere1","cfg":{"a":"b"}})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(util::parse_json(unknown.body).value().value("code", ""), "err.s.forbidden");
  EXPECT_EQ(api("POST", "/api/ctl/cfg", R"({"s":")" + id + R"(","cfg":{"a":1}})").status, 400);
  EXPECT_EQ(node::ShareStore::kFileName, "shares.json");
}

TEST_F(CtlRoutes, AHueLinkSavesOnlyTheUserIntoTheStoredShare) {
  TestServer bridge(io.get_executor(), [](const Seen& s) {
    if (s.method == "POST") return Answer{200, R"([{"success":{"username":"BRIDGE-USER"}}])"};
    return Answer{200, "{}"};
  });
  fake_port = bridge.port();
  const std::string id = add("hue", true);
  app->node().set_share_ctl_cfg(id, {{"note", "kept"}});
  auto a = api("POST", "/api/ctl", ctl_body(id, R"({"link":true})"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(util::parse_json(a.body).value()["need"], "link");
  util::testing::Waiter w;
  ASSERT_TRUE(w.wait_until([&] { return stored_cfg(id).contains("user"); }));
  EXPECT_EQ(stored_cfg(id), (std::map<std::string, std::string>{{"note", "kept"}, {"user", "BRIDGE-USER"}}));
  auto file = util::read_file(dir.path() / "shares.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"user\": \"BRIDGE-USER\""), std::string::npos);
  EXPECT_EQ(file->find("\"https\""), std::string::npos);  // added for the call only
}

// A paired remote reads and commands a home's device over the peer link; the home's
// driver runs against a fake device.
class CtlOverLink : public test_support::Flows {
 protected:
  void SetUp() override {
    home.home_net.current = [] { return lan::NetSig{{"10.77.0.0/24"}, "10.77.0.1", "aa:aa:aa:aa:aa:01"}; };
    home.home_net.arp = [] { return std::map<std::string, std::string>{}; };
    home.ctl.dialer = [this](std::string, std::uint16_t) -> Task<Result<asio::ip::tcp::socket>> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), fake_port.load()}, use_tuple);
      if (ec) co_return fail(Error("connect", ec));
      co_return std::move(s);
    };
    Flows::SetUp();
  }
  // A device share of the home, granted to this device with `perm` ("": not granted).
  std::string home_device(const std::string& name, const std::string& ctl, const std::string& perm = "rw") {
    node::DeviceSpec spec;
    spec.name = name;
    spec.subtype = "web";
    spec.addr = "10.77.0.5";
    spec.ports = {80};
    spec.web = 80;
    spec.ctl = ctl;
    auto s = home.app->node().add_device(spec);
    EXPECT_TRUE(s) << s.error().message();
    if (s && !perm.empty()) EXPECT_TRUE(home.app->node().set_grant(app->node().peer_id().to_base58(), s->id, perm));
    return s ? s->id : std::string();
  }
  // The remote's status check of the home, which fills its cache of the home's shares.
  void check_home() {
    std::promise<void> done;
    asio::co_spawn(asio::make_strand(io), app->homes().check(home_id()), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().get();
  }
  std::string home_id() { return home.app->node().peer_id().to_base58(); }
  test_support::RawAnswer ctl(const std::string& share, const std::string& cmd = "") {
    return api("POST", "/api/ctl",
               R"({"h":")" + home_id() + R"(","s":")" + share + "\"" + (cmd.empty() ? "" : R"(,"cmd":)" + cmd) + "}");
  }

  std::atomic<std::uint16_t> fake_port{1};
};

TEST_F(CtlOverLink, ReadsChangesAndMapsRefusals) {
  TestServer dev(io.get_executor(), tasmota_fake);
  fake_port = dev.port();
  pair_with_home();
  const std::string plug = home_device("plug", "tasmota");
  const std::string bare = home_device("bare", "");
  const std::string hidden = home_device("hidden", "tasmota", "");
  const std::string watched = home_device("watched", "tasmota", "r");
  check_home();

  auto read = ctl(plug);
  ASSERT_EQ(read.status, 200) << read.body;
  auto j = util::parse_json(read.body).value();
  EXPECT_EQ(j["type"], "switch");
  EXPECT_EQ(util::dump_compact(j["channels"]), R"([{"id":"1","kind":"switch","on":true}])");
  auto change = ctl(plug, R"({ "on" : false })");
  ASSERT_EQ(change.status, 200) << change.body;
  const auto seen = dev.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].query(), "cmnd=Power1+Off");

  const struct {
    std::string share, cmd, code;
  } rows[] = {
      {plug, R"({"bri":"x"})", "err.dev.unreached"},    // the home could not run it
      {bare, "", "err.ctl.old"},                        // the home has no control for it
      {hidden, "", "err.s.forbidden"},                  // never listed to this device
      {watched, R"({"on":false})", "err.s.forbidden"},  // granted for reading only
  };
  for (const auto& r : rows) {
    auto a = ctl(r.share, r.cmd);
    EXPECT_EQ(a.status, 400) << r.share;
    EXPECT_EQ(util::parse_json(a.body).value().value("code", ""), r.code) << a.body;
  }
  EXPECT_EQ(util::parse_json(ctl(hidden).body).value().value("error", ""), "device not shared with this computer");
}

TEST_F(CtlRoutes, HomeAssistantSignInWithASecondFactorThenReadsAndSignsOut) {
  ctl::testing::FakeHa ha(io.get_executor(), ctl::testing::FakeHaOptions{.mfa_code = "246810"});
  ha.set_states(
      util::Json::parse(R"([{"entity_id":"switch.pump","state":"off","attributes":{"friendly_name":"Pump"}}])"));
  fake_port = ha.port();
  const std::string id = add("ha");
  app->node().set_share_ctl_cfg(id, {{"token", "typed-long-lived"}, {"entities", "switch.pump"}});
  auto login = [&](const std::string& fields) {
    auto a = api("POST", "/api/ctl/login", R"({"s":")" + id + "\"," + fields + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    return util::parse_json(a.body).value_or(util::Json());
  };
  EXPECT_EQ(util::dump_compact(login(R"("user":"ann","pass":"wrong")")), R"({"ok":false,"err":"invalid_auth"})");
  const auto first = login(R"("User":"ann","PASS":"correct horse")");
  EXPECT_EQ(util::dump_compact(first), R"({"ok":false,"mfa":true,"flow":"flow2"})");
  EXPECT_EQ(util::dump_compact(login(R"("flow":"flow2","code":"246810")")), R"({"ok":true})");
  EXPECT_TRUE(logged("[CTL] " + id + " HA sign-in ok=false"));
  EXPECT_TRUE(logged("[CTL] " + id + " HA sign-in ok=true"));
  // The typed token gave way to the refresh token; nothing else changed.
  auto cfg = stored_cfg(id);
  ASSERT_EQ(cfg.size(), 2u);
  EXPECT_EQ(cfg["entities"], "switch.pump");
  EXPECT_EQ(ha.live_refresh().count(cfg["refresh"]), 1u);
  auto state = api("GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body.find(cfg["refresh"]), std::string::npos);
  EXPECT_EQ(state.body.find("access-"), std::string::npos);

  auto read = api("POST", "/api/ctl", ctl_body(id));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(util::parse_json(read.body).value()["channels"][0]["name"], "Pump");
  auto change = api("POST", "/api/ctl", ctl_body(id, R"({"ch":"switch.pump","on":true})"));
  EXPECT_EQ(util::parse_json(change.body).value()["channels"][0]["on"], true);
  ASSERT_EQ(ha.calls().size(), 1u);
  EXPECT_EQ(ha.calls()[0].path, "/api/services/switch/turn_on");

  auto out = api("POST", "/api/ctl/logout", R"({"s":")" + id + "\"}");
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_TRUE(ha.live_refresh().empty());
  EXPECT_EQ(stored_cfg(id), (std::map<std::string, std::string>{{"entities", "switch.pump"}}));
  EXPECT_EQ(util::parse_json(api("POST", "/api/ctl", ctl_body(id)).body).value()["need"], "login");
  for (const auto& l : app->logs()) {
    EXPECT_EQ(l.text.find("refresh-"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("access-"), std::string::npos) << l.text;
  }
}

TEST_F(CtlRoutes, SignInRoutesRefuseOtherSharesAndReportAnUnreachableServer) {
  const std::string hue = add("hue");
  const std::string plain = add("");
  struct Case {
    std::string path, body, code;
  } refusals[] = {
      {"/api/ctl/login", R"({"s":")" + hue + R"(","user":"a","pass":"b"})", "err.s.forbidden"},
      {"/api/ctl/login", R"({"s":"d_nothere1"})", "err.s.forbidden"},
      {"/api/ctl/login", R"({"s":")" + hue + R"(","user":5})", "err.generic"},
      {"/api/ctl/logout", R"({"s":"d_nothere1"})", "err.s.forbidden"},
      {"/api/ctl/logout", "[]", "err.generic"},
  };
  for (const auto& r : refusals) {
    auto a = api("POST", r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(util::parse_json(a.body).value().value("code", ""), r.code) << r.path << " " << r.body;
  }
  // Sign-out serves a device share of any driver, and one without a driver.
  app->node().set_share_ctl_cfg(plain, {{"token", "t"}, {"user", "kept"}});
  EXPECT_EQ(api("POST", "/api/ctl/logout", R"({"s":")" + plain + "\"}").body, "{\"ok\":true}\n");
  EXPECT_EQ(stored_cfg(plain), (std::map<std::string, std::string>{{"user", "kept"}}));

  fake_port = httpc::testing::closed_port(io.get_executor());
  const std::string ha = add("ha");
  auto a = api("POST", "/api/ctl/login", R"({"s":")" + ha + R"(","user":"ann","pass":"hunter2"})");
  EXPECT_EQ(a.status, 400);
  auto j = util::parse_json(a.body).value();
  EXPECT_EQ(j.value("code", ""), "err.dev.unreached");
  EXPECT_EQ(j.value("error", "").find("hunter2"), std::string::npos);
  EXPECT_TRUE(logged("[CTL] " + ha + " HA sign-in: could not reach Home Assistant"));
  EXPECT_FALSE(logged("hunter2"));
}

}  // namespace
}  // namespace kb::app
