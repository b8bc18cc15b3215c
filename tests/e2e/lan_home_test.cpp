// The program in the scanner's namespace of a small home-network lab: a gateway, a Shelly
// plug with a device share, and a device that names the plug's MAC in its own mDNS name.
// The program learns its home network through a control call, a rescan follows the plug
// when it moves to another address, and a gateway with another MAC means away from home.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/json.hpp"
#include "tests/e2e/process.hpp"
#include "tests/lan/lab.hpp"

namespace {

namespace fs = std::filesystem;
namespace lab = kb::lan::lab;
using kb::util::Json;
using kb::util::testing::eventually;
using namespace kb::e2e;

constexpr const char* kNet = "10.79.0";
constexpr const char* kGateway = "10.79.0.1";
constexpr const char* kScanner = "10.79.0.2";
constexpr const char* kPlug = "10.79.0.5";
constexpr const char* kLiar = "10.79.0.7";
constexpr const char* kMoved = "10.79.0.9";
constexpr const char* kGatewayMac = "02:00:00:00:01:01";
constexpr const char* kOtherGatewayMac = "02:00:00:00:01:99";
constexpr const char* kPlugMac = "02:00:00:00:01:05";
constexpr const char* kShare = "5e1f0c2a9b7d4e31";
enum LabHost : std::size_t { kGatewayHost, kPlugHost, kLiarHost };

// The "http" entry of a fake device: one plain server on port 80.
Json http_on_80(Json routes) {
  return Json::array({Json{{"port", 80}, {"tls", false}, {"routes", std::move(routes)}}});
}

lab::FakeDevice lab_fake(const char* ip, Json fakes) { return lab::FakeDevice{ip, std::move(fakes), ""}; }

lab::LabOptions small_home() {
  lab::LabOptions o;
  o.net = kNet;
  o.prefix = 28;  // 14 hosts: a short sweep
  o.scanner_ip = kScanner;
  o.gateway_ip = kGateway;
  Json router = Json::object();
  router["http"] = http_on_80({{"/", lab::html_answer("Router")}});
  Json plug = Json::object();
  plug["http"] =
      http_on_80({{"/shelly", lab::json_answer({{"type", "SHSW-1"}, {"mac", "020000000105"}, {"auth", false}})},
                  {"/status", lab::json_answer({{"relays", Json::array({Json{{"ison", true}}})}})},
                  {"/settings", lab::json_answer({{"relays", Json::array({Json{{"name", "Lamp"}}})}})}});
  // Its mDNS name holds the plug's MAC, as devices write their own MAC in their names.
  Json liar = Json::object();
  liar["http"] = http_on_80({{"/", lab::html_answer("Not a plug")}});
  liar["mdns"] = Json::array({Json{{"type", "_http._tcp.local."},
                                   {"name", std::string("shelly1-[") + kPlugMac + "]"},
                                   {"port", 80},
                                   {"server", "liar.local."}}});
  o.hosts.push_back(lab::Host{"gateway", kGatewayMac, {lab_fake(kGateway, router)}, false});
  o.hosts.push_back(lab::Host{"plug", kPlugMac, {lab_fake(kPlug, plug)}, false});
  o.hosts.push_back(lab::Host{"liar", "02:00:00:00:01:07", {lab_fake(kLiar, liar)}, false});
  return o;
}

// "ip -4 neigh" of namespace `ns`: address to MAC, for entries that hold one.
std::map<std::string, std::string> neighbours(int ns) {
  std::string out;
  lab::run_in(ns, {lab::system_tool("ip"), "-4", "neigh", "show"}, &out);
  std::map<std::string, std::string> arp;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string ip, word;
    words >> ip;
    while (words >> word) {
      if (word == "lladdr" && (words >> word)) arp[ip] = word;
    }
  }
  return arp;
}

// Sends one datagram from the scanner's namespace to `ip`, which makes the kernel ask for
// its MAC, and waits until the ARP table holds `mac` for it.
bool resolve_from_scanner(const lab::Lab& l, const std::string& ip, const std::string& mac) {
  lab::run_in_netns(l.scanner_ns(), [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    (void)::sendto(fd, "k", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
  });
  return eventually([&] {
    const auto arp = neighbours(l.scanner_ns());
    const auto it = arp.find(ip);
    return it != arp.end() && it->second == mac;
  });
}

int ip_in(int ns, std::vector<std::string> args) {
  args.insert(args.begin(), lab::system_tool("ip"));
  return lab::run_in(ns, args);
}

Json file_json(const fs::path& p) {
  auto text = kb::util::read_file(p);
  return text ? Json::parse(*text, nullptr, false) : Json();
}

std::string share_addr(const fs::path& data) {
  for (const auto& s : file_json(data / "shares.json").value("shares", Json::array())) {
    if (s.value("id", "") == kShare) return s.value("addr", "");
  }
  return "";
}

// The event-log line with `text`, null when there is none.
Json log_line(Instance& p, const std::string& text) {
  for (const auto& e : p.state().value("log", Json::array())) {
    if (e.value("text", "") == text) return e;
  }
  return nullptr;
}

// The scan's row of the device at `ip`, null when it found none there.
Json row_at(const Json& scanned, const std::string& ip) {
  for (const auto& d : scanned.value("devices", Json::array())) {
    if (d.value("ip", "") == ip) return d;
  }
  return nullptr;
}

// The small home's lab, and the program set up to start in its scanner's namespace.
class HomeNetworkLab : public testing::Test {
 protected:
  std::unique_ptr<lab::Lab> home;
  Instance p{"lanhome"};

  void SetUp() override {
    if (lab::system_tool("ip").empty()) KB_SKIP_OR_FAIL("needs the ip tool (apt install iproute2)");
    home = std::make_unique<lab::Lab>(small_home());
    if (home->error()) KB_SKIP_OR_FAIL("the lab cannot be built: " + *home->error());
    if (auto why = lab::refuse_beyond(*home, kGatewayHost)) FAIL() << *why;
    p.netns = home->scanner_ns();
    // The lab's default route leads to a gateway that routes nowhere: no public DHT peers.
    p.extra_env = {"KBW_TEST_BOOTSTRAP="};
  }
};

TEST_F(HomeNetworkLab, KeepsWhatFingerprintsFoundForTheNextStart) {
  const lab::Lab& l = *home;
  pid_t pid = p.spawn({});
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();

  // The plug answers its fingerprint: the scan names it, and the cache file keeps that.
  const Json plug = row_at(p.post("/api/lan/scan"), kPlug);
  ASSERT_TRUE(plug.is_object()) << "the scan did not find the plug";
  ASSERT_FALSE(plug.value("brand", "").empty()) << plug.dump();
  const fs::path file = p.data / "lan_ident.json";
  ASSERT_TRUE(fs::exists(file)) << "no identity cache after a scan with a fingerprint";
  EXPECT_EQ(mode_of(file) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(p.data / "lan_ident.json.tmp"));
  const Json cached = file_json(file);
  ASSERT_TRUE(cached.is_object()) << kb::util::read_file(file).value_or("");
  const Json by_mac = cached.value(std::string("mac:") + kPlugMac, Json::object());
  EXPECT_EQ(by_mac.value("brand", ""), plug.value("brand", "")) << cached.dump();
  EXPECT_EQ(by_mac.value("model", ""), plug.value("model", "")) << cached.dump();
  EXPECT_EQ(by_mac.value("mac", ""), kPlugMac) << cached.dump();
  EXPECT_TRUE(cached.contains(std::string("ip:") + kPlug)) << cached.dump();
  p.stop(pid);

  // The plug moves where nothing answers for it but its MAC; the program starts afresh and
  // knows it by what the cache file holds.
  ASSERT_EQ(ip_in(l.host_ns(kPlugHost), {"addr", "del", std::string(kPlug) + "/28", "dev", "eth0"}), 0);
  ASSERT_EQ(ip_in(l.host_ns(kPlugHost), {"addr", "add", std::string(kMoved) + "/28", "dev", "eth0"}), 0);
  ASSERT_EQ(ip_in(l.scanner_ns(), {"neigh", "flush", "all"}), 0);
  pid = p.spawn({});
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  const Json moved = row_at(p.post("/api/lan/scan"), kMoved);
  ASSERT_TRUE(moved.is_object()) << "the scan did not find the moved plug";
  EXPECT_EQ(moved.value("mac", ""), kPlugMac) << moved.dump();
  EXPECT_EQ(moved.value("brand", ""), plug.value("brand", "")) << moved.dump();
  EXPECT_EQ(moved.value("model", ""), plug.value("model", "")) << moved.dump();
  p.stop(pid);
}

TEST_F(HomeNetworkLab, LearnsTheHomeFollowsAMovedDeviceByItsArpMacAndTellsAwayFromHome) {
  const lab::Lab& l = *home;
  // The device share is written before the start: it needs a driver and ports, which
  // this build's add route does not take.
  fs::create_directories(p.data);
  fs::permissions(p.data, fs::perms::owner_all);
  const Json share = {{"id", kShare},     {"name", "Lamp plug"}, {"kind", "device"},
                      {"subtype", "web"}, {"addr", kPlug},       {"ports", Json::array({80})},
                      {"web", 80},        {"ctl", "shelly"},     {"added", 1700000000000},
                      {"enabled", true}};
  const Json shares = {{"rev", 1}, {"shares", Json::array({share})}};
  ASSERT_TRUE(kb::util::write_file(p.data / "shares.json", shares.dump(2)));
  p.spawn({});
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  ASSERT_TRUE(resolve_from_scanner(l, kGateway, kGatewayMac)) << "the gateway does not answer ARP";

  // A scan of the lab, timed by its own event.
  const Json scanned = p.post("/api/lan/scan");
  bool plug_found = false;
  for (const auto& d : scanned.value("devices", Json::array())) {
    if (d.value("ip", "") == kPlug) plug_found = d.value("mac", "") == kPlugMac;
  }
  EXPECT_TRUE(plug_found) << scanned.dump();
  for (const auto& e : p.state().value("log", Json::array())) {
    if (e.value("key", "") == "ev.lanscan") std::printf("lab scan: %s\n", e.value("text", "").c_str());
  }

  // A control call that reaches the plug makes this network home and records the plug.
  const Json read = p.post("/api/ctl", Json{{"h", ""}, {"s", kShare}, {"cmd", nullptr}}.dump());
  EXPECT_EQ(read.value("type", ""), "switch") << read.dump();
  Json learnt = Json::object();
  learnt["net"] = {{"nets", Json::array({std::string(kNet) + ".0/28"})}, {"gw", kGateway}, {"gwmac", kGatewayMac}};
  learnt["devices"][kShare] = {{"mac", kPlugMac}, {"ip", kPlug}};
  EXPECT_TRUE(eventually([&] { return file_json(p.data / "home_net.json") == learnt; }))
      << file_json(p.data / "home_net.json").dump();

  // Nothing moved; the device that names the plug's MAC for itself moves nothing either.
  const Json still = {{"other", false}, {"moved", Json::object()}};
  EXPECT_EQ(p.post("/api/ctl/rescan"), still);
  EXPECT_EQ(share_addr(p.data), kPlug);

  // The plug takes another address; the old one leaves the scanner's ARP table with it.
  ASSERT_EQ(ip_in(l.host_ns(kPlugHost), {"addr", "del", std::string(kPlug) + "/28", "dev", "eth0"}), 0);
  ASSERT_EQ(ip_in(l.host_ns(kPlugHost), {"addr", "add", std::string(kMoved) + "/28", "dev", "eth0"}), 0);
  ASSERT_EQ(ip_in(l.scanner_ns(), {"neigh", "flush", "all"}), 0);
  Json moved = {{"other", false}, {"moved", Json::object()}};
  moved["moved"][kShare] = kMoved;
  EXPECT_EQ(p.post("/api/ctl/rescan"), moved);
  EXPECT_EQ(share_addr(p.data), kMoved);
  EXPECT_EQ(file_json(p.data / "home_net.json"), learnt);
  // The move is a typed event, so the page can word it in its own language.
  const Json line = log_line(p, std::string("[LAN] device share ") + kShare + " moved from " + kPlug + " to " + kMoved);
  ASSERT_TRUE(line.is_object()) << "the move is not logged";
  EXPECT_EQ(line.value("kind", ""), "info") << line.dump();
  EXPECT_EQ(line.value("key", ""), "ev.devmoved") << line.dump();
  EXPECT_EQ(line.value("vars", Json()), (Json{{"from", kPlug}, {"id", kShare}, {"to", kMoved}})) << line.dump();

  // A gateway with another MAC: away from home, and the rescan scans nothing.
  ASSERT_EQ(ip_in(l.host_ns(kGatewayHost), {"link", "set", "dev", "eth0", "address", kOtherGatewayMac}), 0);
  ASSERT_EQ(ip_in(l.scanner_ns(), {"neigh", "flush", "all"}), 0);
  ASSERT_TRUE(resolve_from_scanner(l, kGateway, kOtherGatewayMac));
  EXPECT_EQ(p.post("/api/ctl/rescan"), (Json{{"other", true}, {"moved", Json::object()}}));
  const auto arp = neighbours(l.scanner_ns());
  EXPECT_EQ(arp, (std::map<std::string, std::string>{{kGateway, kOtherGatewayMac}})) << "the away rescan sent traffic";
  EXPECT_EQ(share_addr(p.data), kMoved);
}

}  // namespace
