#include "app/homes/home_net.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include "internal/p2p/stream.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;

const lan::NetSig kHome{{"192.168.1.0/24"}, "192.168.1.1", "aa:aa:aa:aa:aa:01"};
const lan::NetSig kFriend{{"192.168.1.0/24"}, "192.168.1.1", "bb:bb:bb:bb:bb:01"};  // same plan, other router
const lan::NetSig kCafe{{"10.0.0.0/24"}, "10.0.0.1", "cc:cc:cc:cc:cc:01"};

node::Share device(std::string id, std::string addr) {
  node::Share s;
  s.id = std::move(id);
  s.kind = "device";
  s.addr = std::move(addr);
  return s;
}

// A home network state over readings the test sets, with a clock it moves.
struct HomeNetState : testing::Test {
  winutil::test_support::TempDir dir;
  lan::NetSig net = kHome;
  std::map<std::string, std::string> arp{{"192.168.1.50", "de:ad:be:ef:00:50"}};
  std::vector<node::Share> shares;
  Clock::time_point now{};
  int net_reads = 0;
  std::unique_ptr<HomeNet> hn = fresh();

  std::unique_ptr<HomeNet> fresh() {
    return std::make_unique<HomeNet>(dir.path(), HomeNet::Sources{
                                                     .current =
                                                         [this] {
                                                           ++net_reads;
                                                           return net;
                                                         },
                                                     .arp = [this] { return arp; },
                                                     .shares = [this] { return shares; },
                                                     .now = [this] { return now; },
                                                 });
  }
  fs::path file() const { return dir.path() / "home_net.json"; }
  std::string text() const { return util::read_file(file()).value_or(""); }
  // Moves on past the 5 s cache of the current network.
  void later() { now += std::chrono::seconds(6); }
};

TEST_F(HomeNetState, FirstLearnWritesTheNetworkAndTheDeviceSecondWritesNothing) {
  const node::Share cam = device("d_cam00001", "192.168.1.50");
  hn->note(nullptr, cam, "");
  EXPECT_EQ(text(),
            "{\n \"net\": {\n  \"nets\": [\n   \"192.168.1.0/24\"\n  ],\n  \"gw\": \"192.168.1.1\",\n"
            "  \"gwmac\": \"aa:aa:aa:aa:aa:01\"\n },\n \"devices\": {\n  \"d_cam00001\": {\n"
            "   \"mac\": \"de:ad:be:ef:00:50\",\n   \"ip\": \"192.168.1.50\"\n  }\n }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(dir.path() / "home_net.json.tmp"));

  EXPECT_EQ(fresh()->file().devices.at(cam.id), (DevNet{"de:ad:be:ef:00:50", "192.168.1.50"}));

  // Unchanged: the file is not written again (a removed file stays removed).
  fs::remove(file());
  later();
  hn->note(nullptr, cam, "");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(HomeNetState, TheFileSurvivesARestartAndOddFilesAreEmpty) {
  hn->learn(nullptr);
  auto f = fresh()->file();
  EXPECT_EQ(f.net, kHome);
  EXPECT_TRUE(f.devices.empty());
  EXPECT_EQ(text().find("devices"), std::string::npos);

  for (const char* odd : {"not json", "[]", "{\"net\": 5}", "{\"devices\": {\"d_x\": 1}}"}) {
    ASSERT_TRUE(util::write_file(file(), std::string(odd)));
    const auto g = fresh()->file();
    EXPECT_TRUE(g.net.empty() && g.devices.empty()) << odd;
  }
  // Keys as any letter case; unknown keys ignored.
  ASSERT_TRUE(
      util::write_file(file(), std::string(R"({"NET":{"Nets":["10.0.0.0/24"]},"Devices":{"d_a":{"MAC":"m","x":1}}})")));
  const auto g = fresh()->file();
  EXPECT_EQ(g.net.nets, std::vector<std::string>{"10.0.0.0/24"});
  EXPECT_EQ(g.devices.at("d_a"), (DevNet{"m", ""}));
}

TEST_F(HomeNetState, TheHomeSignatureIsReplacedOnlyWhenItShould) {
  // No network at all: nothing is stored.
  net = {};
  hn->learn(nullptr);
  EXPECT_FALSE(fs::exists(file()));

  later();
  net = kHome;
  net.gwmac.clear();
  hn->learn(nullptr);
  EXPECT_TRUE(hn->file().net.gwmac.empty());
  // The gateway's MAC becomes known.
  later();
  net = kHome;
  hn->learn(nullptr);
  EXPECT_EQ(hn->file().net, kHome);
  // An empty reading never replaces it; another network does.
  later();
  net = {};
  hn->learn(nullptr);
  EXPECT_EQ(hn->file().net, kHome);
  later();
  net = kCafe;
  hn->learn(nullptr);
  EXPECT_EQ(hn->file().net, kCafe);
}

TEST_F(HomeNetState, AStrangersDeviceAtAKnownAddressChangesNothing) {
  const node::Share cam = device("d_cam00001", "192.168.1.50");
  hn->learn(&cam);
  // At a friend's: same address plan, another router, another device at the address.
  later();
  net = kFriend;
  arp["192.168.1.50"] = "12:34:56:78:9a:bc";
  hn->note(nullptr, cam, "");
  const auto f = hn->file();
  EXPECT_EQ(f.net, kHome);
  EXPECT_EQ(f.devices.at(cam.id).mac, "de:ad:be:ef:00:50");
  EXPECT_TRUE(hn->other_network());

  // The share's address was changed: the entry follows, with the MAC found there.
  later();
  net = kHome;
  arp.erase("192.168.1.50");
  arp["192.168.1.77"] = "de:ad:be:ef:00:50";
  const node::Share moved = device(cam.id, "192.168.1.77");
  hn->learn(&moved);
  EXPECT_EQ(hn->file().devices.at(cam.id), (DevNet{"de:ad:be:ef:00:50", "192.168.1.77"}));
}

TEST_F(HomeNetState, TheCurrentNetworkIsCachedForFiveSeconds) {
  hn->current();
  now += std::chrono::seconds(5);
  hn->current();
  EXPECT_EQ(net_reads, 1);
  now += std::chrono::milliseconds(1);
  hn->current();
  EXPECT_EQ(net_reads, 2);
  hn->refresh();
  EXPECT_EQ(net_reads, 3);
}

TEST_F(HomeNetState, AwayFromHome) {
  struct Case {
    const char* name;
    std::optional<lan::NetSig> home;  // stored before the test
    lan::NetSig cur;
    std::vector<node::Share> shares;
    bool away;
  };
  lan::NetSig no_gw = kHome;
  no_gw.gw.clear();
  no_gw.gwmac.clear();
  const std::vector<Case> cases{
      {"another gateway", kHome, kCafe, {}, true},
      {"same plan and gateway address, another gateway MAC", kHome, kFriend, {}, true},
      {"the same network", kHome, kHome, {}, false},
      {"no home yet, a device share in the current network",
       std::nullopt,
       kHome,
       {device("d_1", "10.9.9.9"), device("d_2", "192.168.1.9")},
       false},
      {"no home yet, every device share elsewhere", std::nullopt, kHome, {device("d_1", "10.9.9.9")}, true},
      {"no home yet, no device share", std::nullopt, kHome, {}, false},
      {"no gateway now, a device share here", kHome, no_gw, {device("d_2", "192.168.1.9")}, false},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.home) net = *c.home, hn = fresh(), hn->learn(nullptr);
    net = c.cur;
    shares = c.shares;
    hn = fresh();
    EXPECT_EQ(hn->other_network(), c.away) << c.name;
  }
}

TEST_F(HomeNetState, AReachedDeviceMeansHomeUntilACallFailsOrARestart) {
  lan::NetSig no_gw = kHome;
  no_gw.gw.clear();
  no_gw.gwmac.clear();
  net = no_gw;  // the relation is "unknown"
  shares = {device("d_1", "10.9.9.9")};
  const node::Share s = shares[0];
  EXPECT_TRUE(hn->other_network());
  const Error login("bad answer (HTTP 401)");
  hn->note(&login, s, "");  // a refused log-in still reached the device
  EXPECT_FALSE(hn->other_network());
  hn->note(nullptr, s, "dial tcp 10.9.9.9:80: connect: no route to host");
  EXPECT_TRUE(hn->other_network());
  hn->note(nullptr, s, "");
  EXPECT_FALSE(hn->other_network());
  hn = fresh();
  EXPECT_TRUE(hn->other_network());
}

TEST(CtlUnreachable, ByCodeAndTimeOutThroughTheChain) {
  const auto coded = [](boost::system::error_code ec) {
    return Error::wrap("driver call", Error::from_code("connect", ec));
  };
  struct Case {
    const char* name;
    std::optional<Error> err;
    bool want;
  };
  const std::vector<Case> cases{
      {"none", std::nullopt, false},
      {"refused", coded(asio::error::connection_refused), true},
      {"no route", coded(asio::error::host_unreachable), true},
      {"network unreachable", coded(asio::error::network_unreachable), true},
      {"no such host", coded(asio::error::host_not_found), true},
      {"reset", coded(asio::error::connection_reset), true},
      {"end of stream", coded(asio::error::eof), true},
      {"host down", coded(boost::system::error_code(EHOSTDOWN, boost::system::system_category())), true},
      {"system time-out", coded(asio::error::timed_out), true},
      {"stream time-out", Error::wrap("read answer", p2p::ErrTimeout), true},
      {"HTTP client time-out", coded(boost::beast::error::timeout), true},
      {"cut TLS stream", coded(asio::ssl::error::stream_truncated), true},
      {"HTTP 401", Error("device needs a password"), false},
      {"a refusal's words without its code", Error("connect: connection refused"), false},
      {"permission", coded(asio::error::access_denied), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl_unreachable(c.err ? &*c.err : nullptr), c.want) << c.name;

  for (const char* t : {"connect: connection refused", "EOF", "x: no route to host", "host is down", "unreachable"}) {
    EXPECT_TRUE(unreachable_text(t)) << t;
  }
  for (const char* t : {"", "HTTP 401", "Connection Refused", "eof"}) EXPECT_FALSE(unreachable_text(t)) << t;
}

TEST(CtlUnreachable, AwayTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"mhi", "thermostat"},
      {"shelly", "switch"},
      {"tasmota", "switch"},
      {"ha", "switch"},
      {"hue", "light"},
      {"camera", "camera"},
      {"", ""},
      {"other", ""},
  };
  for (const auto& [kind, type] : cases) EXPECT_EQ(away_type(kind), type) << kind;
}

}  // namespace
}  // namespace kb::app
