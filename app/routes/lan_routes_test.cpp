#include "app/routes/lan_routes.hpp"

#include <gtest/gtest.h>

#include "app/testing/api_server.hpp"
#include "internal/util/files.hpp"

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
    ASSERT_TRUE(util::write_file(dir.path() / "paired_peers.json",
                                 std::string("[{\"id\":\"") + kLanPaired + "\",\"name\":\"Pat\",\"added\":1,\"last_seen\":0}]"));
  }
  std::vector<lan::Device> found;
  int scans = 0;
  Clock::duration limit{}, listen{};

  // The route on a router of its own, its scan answering `found`.
  Json scan() {
    router = std::make_shared<Router>(app->ui_port(), app->token());
    router->handle_api("/api/lan/scan",
                       lan_scan_route(*app, [this](Clock::time_point deadline, Clock::duration l)
                                                -> Task<std::vector<lan::Device>> {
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
  found = {lan_row("10.0.0.2", own), lan_row("10.0.0.7", paired), lan_row("10.0.0.8", stranger),
           lan_row("10.0.0.9")};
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

}  // namespace
}  // namespace kb::app
