#include "app/routes/devices/lan_routes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

#include "app/testing/api_server.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::app {
namespace {

using util::Json;

lan::Device lan_row(const std::string& ip, const std::string& peer_id = "") {
  lan::Device d;
  d.ip = ip;
  d.name = "dev " + ip;
  d.kind = peer_id.empty() ? "other" : "fernhold";
  d.peer_id = peer_id;
  return d;
}

constexpr const char* kLanPaired = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

struct LanScanApi : test_support::ApiServer {
  void before_app() override {
    ASSERT_TRUE(util::write_file(
        dir.path() / "paired_peers.json",
        std::string("[{\"id\":\"") + kLanPaired + "\",\"name\":\"Pat\",\"added\":1,\"last_seen\":0}]"));
  }
  std::vector<lan::Device> found;
  int scans = 0;
  Clock::duration limit{}, listen{};

  // The route on a router of its own, its scan answering `found`.
  Json scan() {
    router = std::make_shared<Router>(app->ui_port(), app->token());
    router->handle_api(
        "/api/lan/scan",
        lan_scan_route(*app, [this](Clock::time_point deadline, Clock::duration l) -> Task<std::vector<lan::Device>> {
          ++scans;
          limit = deadline - Clock::now();
          listen = l;
          co_return found;
        }));
    const auto a = api("POST", "/api/lan/scan", "{}");
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = util::parse_json(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : Json();
  }
  std::vector<LogLine> scan_logs() {
    std::vector<LogLine> out;
    for (auto& l : app->logs()) {
      if (l.key == "ev.lanscan") out.push_back(l);
    }
    return out;
  }
};

TEST_F(LanScanApi, RowsWithoutThisInstallationAndWithPaired) {
  const std::string own = app->node().peer_id().to_base58();
  const std::string paired = kLanPaired, stranger = "12D3KooWStrangerLab";
  ASSERT_EQ(app->node().list_paired().size(), 1u);
  found = {lan_row("10.0.0.2", own), lan_row("10.0.0.7", paired), lan_row("10.0.0.8", stranger), lan_row("10.0.0.9")};
  const Json got = scan();
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(listen, std::chrono::seconds(4));
  EXPECT_GT(limit, std::chrono::seconds(44));
  EXPECT_LE(limit, std::chrono::seconds(45));
  ASSERT_EQ(got["devices"].size(), 3u) << got.dump();
  struct Row {
    std::string ip;
    bool paired;
  };
  const Row rows[] = {{"10.0.0.7", true}, {"10.0.0.8", false}, {"10.0.0.9", false}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& r = got["devices"][i];
    EXPECT_EQ(r["ip"], rows[i].ip);
    EXPECT_EQ(r["paired"], rows[i].paired);
    // The device's own keys first, "paired" last.
    Json without = r;
    without.erase("paired");
    lan::Device d = found[i + 1];
    EXPECT_EQ(without.dump(), lan::device_json(d).dump());
    EXPECT_EQ(r.items().begin().key(), "ip");
  }
  const auto logs = scan_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].kind, "info");
  EXPECT_EQ(logs[0].vars, (node::Vars{{"n", "3"}}));
  EXPECT_TRUE(logs[0].text.starts_with("[LAN] scan found 3 device(s) in 0.")) << logs[0].text;
  EXPECT_NE(logs[0].text.find(" s, subnets: "), std::string::npos) << logs[0].text;
}

TEST_F(LanScanApi, NothingFoundIsAnEmptyList) {
  const Json got = scan();
  EXPECT_EQ(got.dump(), R"({"devices":[]})");
  ASSERT_EQ(scan_logs().size(), 1u);
  EXPECT_TRUE(scan_logs()[0].text.starts_with("[LAN] scan found 0 device(s) in ")) << scan_logs()[0].text;
}

node::Share device_share(std::string id, std::string addr) {
  node::Share s;
  s.id = std::move(id);
  s.kind = "device";
  s.addr = std::move(addr);
  return s;
}

TEST(RescanMoves, OnlyToTheOneAddressWhereTheArpTableHoldsTheRecordedMac) {
  const std::vector<node::Share> shares{
      device_share("d_stay", "192.168.1.10"),  device_share("d_move", "192.168.1.20"),
      device_share("d_twice", "192.168.1.30"), device_share("d_nomac", "192.168.1.40"),
      device_share("d_gone", "192.168.1.50"),
  };
  node::Share folder = device_share("s_folder", "192.168.1.60");
  folder.kind = "folder";
  std::vector<node::Share> all = shares;
  all.push_back(folder);
  const std::map<std::string, DevNet> recorded{
      {"d_stay", {"aa:00:00:00:00:10", "192.168.1.10"}},  {"d_move", {"AA:00:00:00:00:20", "192.168.1.20"}},
      {"d_twice", {"aa:00:00:00:00:30", "192.168.1.30"}}, {"d_nomac", {"", "192.168.1.40"}},
      {"d_gone", {"aa:00:00:00:00:50", "192.168.1.50"}},  {"s_folder", {"aa:00:00:00:00:60", "192.168.1.60"}},
  };
  const std::map<std::string, std::string> arp{
      {"192.168.1.10", "aa:00:00:00:00:10"},  // where it was
      {"192.168.1.21", "aa:00:00:00:00:20"},  // moved (letter case ignored)
      {"192.168.1.31", "aa:00:00:00:00:30"},  // the same MAC at two addresses
      {"192.168.1.32", "aa:00:00:00:00:30"}, {"192.168.1.41", "aa:00:00:00:00:40"},
      {"192.168.1.61", "aa:00:00:00:00:60"},
  };
  EXPECT_EQ(rescan_moves(all, recorded, arp), (std::map<std::string, std::string>{{"d_move", "192.168.1.21"}}));
}

// The rescan route over readings the test sets: the current network and the ARP table.
struct RescanApi : test_support::ApiServer {
  lan::NetSig net{{"192.168.1.0/24"}, "192.168.1.1", "aa:aa:aa:aa:aa:01"};
  std::map<std::string, std::string> arp{{"192.168.1.50", "de:ad:be:ef:00:50"}};
  std::mutex mu;  // the readings are read on the app's threads
  int scans = 0;

  void before_app() override {
    home_net_sources.current = [this] {
      std::lock_guard lock(mu);
      return net;
    };
    home_net_sources.arp = [this] {
      std::lock_guard lock(mu);
      return arp;
    };
  }
  Json rescan() {
    router = std::make_shared<Router>(app->ui_port(), app->token());
    router->handle_api(
        "/api/ctl/rescan",
        ctl_rescan_route(*app, [this](Clock::time_point, Clock::duration) -> Task<std::vector<lan::Device>> {
          ++scans;
          co_return std::vector<lan::Device>{};
        }));
    const auto a = api("POST", "/api/ctl/rescan", "{}");
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = util::parse_json(a.body);
    return j ? *j : Json();
  }
  void set(std::function<void()> f) {
    std::lock_guard lock(mu);
    f();
  }
  std::optional<LogLine> log_with(const std::string& text) {
    for (const auto& l : app->logs()) {
      if (l.text == text) return l;
    }
    return std::nullopt;
  }
};

TEST_F(RescanApi, FollowsAMovedDeviceAndStaysPutAway) {
  auto cam = app->node().add_device_share("Cam", "web", "192.168.1.50");
  ASSERT_TRUE(cam);
  app->home_net().learn(&*cam);  // recorded at home with its MAC

  // Nothing moved.
  EXPECT_EQ(rescan().dump(), R"({"other":false,"moved":{}})");
  EXPECT_EQ(scans, 1);

  // A proxy still dials the old address: the move closes it, and only it.
  const auto nowhere = devproxy::tcp_dial("127.0.0.1", 9);
  ASSERT_TRUE(app->devp().get("own|" + cam->id + "|80", "192.168.1.50:80", false, false, false, nowhere));
  ASSERT_TRUE(app->devp().get("own|d_other000|80", "192.168.1.51:80", false, false, false, nowhere));

  // The camera now answers at another address.
  set([&] { arp = {{"192.168.1.77", "de:ad:be:ef:00:50"}}; });
  EXPECT_EQ(rescan().dump(), R"({"other":false,"moved":{")" + cam->id + R"(":"192.168.1.77"}})");
  EXPECT_EQ(app->devp().size(), 1u);
  EXPECT_EQ(app->node().list_shares().front().addr, "192.168.1.77");
  EXPECT_EQ(app->home_net().file().devices.at(cam->id).ip, "192.168.1.50");  // until it is learnt again
  const auto moved = log_with("[LAN] device share " + cam->id + " moved from 192.168.1.50 to 192.168.1.77");
  ASSERT_TRUE(moved) << "the move is not logged";
  EXPECT_EQ(moved->kind, "info");
  EXPECT_EQ(moved->key, "ev.devmoved");
  EXPECT_EQ(moved->vars, (node::Vars{{"id", cam->id}, {"from", "192.168.1.50"}, {"to", "192.168.1.77"}}));

  // The kernel holds its MAC at an address outside the local network: the share stays
  // where it is, and the failed move is logged as a warning with the reason.
  set([&] { arp = {{"203.0.113.9", "de:ad:be:ef:00:50"}}; });
  EXPECT_EQ(rescan().dump(), R"({"other":false,"moved":{}})");
  EXPECT_EQ(app->node().list_shares().front().addr, "192.168.1.77");
  const auto failed =
      log_with("[LAN] device share " + cam->id +
               " could not move from 192.168.1.77 to 203.0.113.9: address must be in the local network");
  ASSERT_TRUE(failed) << "the failed move is not logged";
  EXPECT_EQ(failed->kind, "warn");
  EXPECT_EQ(scans, 3);

  // Away: another router. No scan, no move.
  set([&] {
    net = {{"10.0.0.0/24"}, "10.0.0.1", "cc:cc:cc:cc:cc:01"};
    arp = {{"10.0.0.9", "de:ad:be:ef:00:50"}};
  });
  EXPECT_EQ(rescan().dump(), R"({"other":true,"moved":{}})");
  EXPECT_EQ(scans, 3);

  // No network at all: nothing is scanned.
  set([&] { net = {}; });
  rescan();
  EXPECT_EQ(scans, 3);
}

}  // namespace
}  // namespace kb::app
