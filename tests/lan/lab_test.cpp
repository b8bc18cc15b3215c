// The scanner's parts against a home network of fake devices in namespaces: the sweep
// with its fingerprints, port rules and web pages; NetBIOS, LLMNR and reverse names; the
// ARP table the knocks fill. One lab and one sweep serve every case of a suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal/lan/homenet.hpp"
#include "internal/lan/names.hpp"
#include "internal/lan/probe.hpp"
#include "internal/lan/scan_types.hpp"
#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "tests/lan/lab.hpp"

namespace kb::lan {
namespace {

using lab::html_answer;
using lab::http_answer;
using lab::json_answer;
using util::Json;

const std::string kNet = "10.77.0";
std::string at(int last) { return kNet + "." + std::to_string(last); }

// Lab addresses of the home below (a /27: hosts .1 to .30, the scanner at .2).
enum : int {
  kGateway = 1,
  kShellyGen1 = 10,
  kShellyGen2,
  kTasmota,
  kHue,
  kAircon,
  kSamsung,
  kCast,
  kPhilips,
  kLg,
  kHomeAssistant,
  kSonoff,
  kDirigera,
  kCamera,
  kTlsDevice,
  kSlowWeb,
  kJsonPage,
  kBadText,
  kRefusing,
};
const std::vector<int> kSilent = {3, 4, 5, 6, 7, 8, 9, 28, 29, 30};
constexpr const char* kIotMac = "ec:fa:bc:00:00:01";
constexpr const char* kRefusingMac = "02:00:00:00:00:1b";

Json http_on(int port, Json routes, Json fallback = nullptr, bool tls = false) {
  Json s = {{"port", port}, {"tls", tls}, {"routes", std::move(routes)}};
  if (!fallback.is_null()) s["default"] = std::move(fallback);
  return s;
}

lab::Device device(int last, Json fakes) { return lab::Device{at(last), std::move(fakes)}; }

// A NetBIOS answer that ends inside its first name entry.
std::string short_netbios_hex() {
  std::string wildcard = "434b";  // "CK", then 30 times "A"
  for (int i = 0; i < 30; ++i) wildcard += "41";
  return "4d00" "8400" "0000" "0001" "0000" "0000" "20" + wildcard + "00" "0021" "0001" "00000000" "0041" "01" +
         lab::hex("LABPC");
}

// A PTR answer whose name is a pointer to itself (offset 31).
std::string pointer_loop_hex() {
  return "6c00" "8400" "0001" "0001" "0000" "0000"  // one question, one answer
         "017800" "000c" "0001"                    // "x" PTR IN
         "c00c" "000c" "0001" "0000003c" "0002" "c01f";
}

lab::LabOptions home_lab() {
  lab::LabOptions o;
  o.net = kNet;
  o.prefix = 27;
  o.scanner_ip = at(2);
  o.gateway_ip = at(kGateway);

  lab::Host gateway{"gateway", "", {}};
  gateway.devices.push_back(device(
      kGateway, {{"http", {http_on(80, Json::object(), html_answer("Router login"))}},
                 {"dns", {{"port", 53}, {"ptr", {{at(kTlsDevice), "nas.home.lan"}, {at(kCamera), "cam.home.lan"}}}}}}));

  lab::Host iot{"iot", kIotMac, {}};
  iot.devices.push_back(device(
      kShellyGen1,
      {{"http",
        {http_on(80, {{"/shelly", json_answer({{"type", "SHSW-25"}, {"mac", "ECFABC000010"}, {"auth", false}})},
                      {"/settings", json_answer({{"name", ""}})}})}}}));
  iot.devices.push_back(device(
      kShellyGen2, {{"http",
                     {http_on(80, {{"/shelly", json_answer({{"gen", 2}, {"app", "Plus1PM"}, {"name", nullptr}})},
                                   {"/rpc/Shelly.GetDeviceInfo", json_answer({{"name", "Garage door"}})}})}}}));
  iot.devices.push_back(device(
      kTasmota, {{"http", {http_on(80, {{"/cm?cmnd=Status", json_answer({{"Status",
                                                                           {{"DeviceName", "Tasmota"},
                                                                            {"FriendlyName", {"Tasmota"}},
                                                                            {"Topic", "tasmota_A1B2C3"}}}})}})}}}));
  iot.devices.push_back(device(
      kHue, {{"http", {http_on(80, {{"/api/config", json_answer({{"name", "Hue Lab"}, {"bridgeid", "001788FFFE0A0B0C"}})},
                                    {"/", html_answer("hue personal wireless lighting")}})}}}));
  iot.devices.push_back(device(
      kAircon,
      {{"http",
        {http_on(51443, {{"/beaver/command",
                          {{"methods", {{"POST", json_answer({{"contents", {{"airconId", "0123456789ab"}}}})}}}}}})}}}));
  iot.devices.push_back(device(
      kSamsung,
      {{"http", {http_on(8001, {{"/api/v2/", json_answer({{"device", {{"modelName", "QE55Q80"}, {"name", "[TV] Living"}}},
                                                         {"name", "Samsung"}})}})}}}));
  iot.devices.push_back(
      device(kCast, {{"http", {http_on(8008, {{"/setup/eureka_info", json_answer({{"name", "Kitchen display"}})}})}}}));
  iot.devices.push_back(device(
      kPhilips, {{"http", {http_on(1925, {{"/6/system", json_answer({{"model", "55PUS7"}, {"name", "Bedroom"}})}})}}}));
  Json lg_root = http_answer(200, "hello");
  lg_root["headers"].push_back({"Server", "WebOS/4.1.0 UPnP/1.0"});
  iot.devices.push_back(device(kLg, {{"http", {http_on(3000, {{"/", lg_root}})}}, {"open", {3001}}}));
  iot.devices.push_back(
      device(kHomeAssistant, {{"http", {http_on(8123, Json::object(), html_answer("Home Assistant"))}}}));
  iot.devices.push_back(device(kSonoff, {{"http", {http_on(8081, Json::object(), json_answer({{"seq", 1}}))}}}));
  iot.devices.push_back(device(kDirigera, {{"open", {8443, 554}}}));
  Json unauthorized = http_answer(401, "");
  unauthorized["headers"].push_back({"WWW-Authenticate", "Digest realm=\"cam\""});
  iot.devices.push_back(device(kCamera, {{"http", {http_on(80, Json::object(), unauthorized)}}, {"open", {554}}}));
  iot.devices.push_back(device(
      kTlsDevice, {{"http", {http_on(443, Json::object(), html_answer("Storage"), true)}},
                   {"udp", {{{"port", 137}, {"netbios", "LABNAS"}}, {{"port", 5355}, {"ptr", "labnas.local"}}}}}));
  iot.devices.push_back(device(
      kSlowWeb,
      {{"http",
        {http_on(80, Json::object(), http_answer(200, "", "text/html", "slow_head")),
         http_on(8080, Json::object(), http_answer(200, "", "text/html", "endless"))}},
       {"udp", {{{"port", 137}, {"hex", short_netbios_hex()}}, {{"port", 5355}, {"hex", pointer_loop_hex()}}}}}));
  Json redirect = http_answer(302, "");
  redirect["headers"].push_back({"Location", "http://192.0.2.1/elsewhere"});
  iot.devices.push_back(device(
      kJsonPage, {{"http",
                   {http_on(80, Json::object(), json_answer({{"status", "ok"}, {"html", false}})),
                    http_on(5000, Json::object(), redirect)}},
                  {"udp", {{{"port", 137}, {"hex", std::string(8000, 'f')}, {"echo_id", false}}}}}));
  // A Hue bridge whose name is no UTF-8, and a NetBIOS name likewise.
  iot.devices.push_back(device(
      kBadText,
      {{"http", {http_on(80, {{"/api/config", http_answer(200, "{\"name\":\"Lamp\xff\xfe\",\"bridgeid\":\"1\"}",
                                                          "application/json")}})}},
       {"udp", {{{"port", 137}, {"netbios_hex", lab::hex("PC\xc3")}}}}}));

  lab::Host refusing{"refusing", kRefusingMac, {lab::Device{at(kRefusing), Json::object()}}};
  o.hosts = {gateway, iot, refusing};
  return o;
}

// The parts of a record the sweep's update fills, written as a scan writes them.
void record_findings(Device& d, const HostFindings& f) {
  add_via(d, "probe");
  for (auto p : f.open) d.port_set.insert(p);
  if (!f.fp.brand.empty()) {
    d.brand = f.fp.brand;
    d.fp = FpResult{f.fp.brand, f.fp.model, f.fp.name, f.fp.typ};
  }
  if (!f.fp.model.empty()) d.model = clean(f.fp.model, 60);
  if (!f.fp.name.empty()) set_name(d, "fp", f.fp.name);
  if (!f.fp.typ.empty()) d.type = f.fp.typ;
  if (f.web.port != 0 || d.web_port == 0) {
    d.web_port = f.web.port;
    d.web_tls = f.web.tls;
  }
  if (!f.fp.brand.empty()) return;
  PortRuleFields rules{d.brand, d.model, d.hint};
  apply_port_rules(f.open, rules);
  d.brand = rules.brand;
  d.model = rules.model;
  d.hint = rules.hint;
}

struct Swept {
  std::map<std::string, HostFindings> found;
  std::map<std::string, Device> devices;  // finalized
  std::map<std::string, std::string> arp;
  std::vector<LocalNet> nets;
  std::string gateway;
};

class LanLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = std::make_unique<lab::Lab>(home_lab()); }
  static void TearDownTestSuite() {
    swept_.reset();
    lab_.reset();
  }
  void SetUp() override {
    if (lab_->error()) KB_SKIP_OR_FAIL("the lab cannot be built: " + *lab_->error());
  }

  // The sweep of the lab from the scanner's namespace, run once for the suite.
  static const Swept& swept() {
    if (swept_) return *swept_;
    swept_ = std::make_unique<Swept>();
    Swept& s = *swept_;
    lab_->in_scanner([&] {
      const NetSources here = lab::thread_net_sources();
      s.nets = local_nets(here);
      s.gateway = default_gateway(here);
      std::mutex mu;
      SweepSink sink{[](const std::string&) { return false; },
                     [&](const HostFindings& f) {
                       std::lock_guard lk(mu);
                       s.found[f.ip] = f;
                     }};
      asio::io_context io;
      // One I/O thread, as the sweep's own tests (ranged parallel groups).
      util::testing::IoThreads threads{io, 1};
      util::testing::run_coroutine(io, [&]() -> Task<void> { co_await subnet_probe(default_probe_config(), sink, s.nets); });
      threads.wind_down(util::testing::kHangGuard);
      s.arp = arp_table(here);
    });
    for (const auto& [ip, f] : s.found) {
      Device d;
      d.ip = ip;
      record_findings(d, f);
      finalize(d);
      s.devices[ip] = d;
    }
    return s;
  }

  static std::unique_ptr<lab::Lab> lab_;
  static std::unique_ptr<Swept> swept_;
};
std::unique_ptr<lab::Lab> LanLab::lab_;
std::unique_ptr<Swept> LanLab::swept_;

TEST_F(LanLab, TheScannerSeesTheLabAsItsNetwork) {
  const Swept& s = swept();
  ASSERT_EQ(s.nets.size(), 1u);
  EXPECT_EQ(s.nets[0].cidr(), "10.77.0.0/27");
  EXPECT_EQ(s.nets[0].ip.to_string(), at(2));
  EXPECT_EQ(s.gateway, at(kGateway));
  EXPECT_EQ(subnet_ips(s.nets).size(), 29u);
}

TEST_F(LanLab, SweepFindsEveryResponderAndNoSilentAddress) {
  const Swept& s = swept();
  for (int last = 1; last <= 30; ++last) {
    if (last == 2) continue;
    const bool silent = std::find(kSilent.begin(), kSilent.end(), last) != kSilent.end();
    EXPECT_EQ(s.found.count(at(last)), silent ? 0u : 1u) << at(last) << "\n" << lab_->fakes_log();
  }
}

TEST_F(LanLab, FingerprintsNameAndClassifyTheDevices) {
  struct Case {
    int host;
    FpVerdict fp;
    std::string name, type, kind;
  };
  const Case cases[] = {
      {kShellyGen1, {"Shelly", "Shelly 2.5", "Shelly 2.5", "iot"}, "Shelly 2.5", "iot", "iot"},
      {kShellyGen2, {"Shelly", "Shelly Plus1PM", "Garage door", "iot"}, "Garage door", "iot", "iot"},
      {kTasmota, {"Tasmota", "Tasmota", "Tasmota A1B2C3", "iot"}, "Tasmota A1B2C3", "iot", "iot"},
      {kHue, {"Hue", "Philips Hue Bridge", "Hue Lab", "iot"}, "Hue Lab", "iot", "iot"},
      {kAircon, {"MHI", "WF-RAC", "MHI heat pump", "heatpump"}, "MHI heat pump", "heatpump", "heatpump"},
      {kSamsung, {"Samsung", "QE55Q80", "[TV] Living", "tv"}, "[TV] Living", "tv", "tv"},
      {kCast, {"Google Cast", "Chromecast", "Kitchen display", "tv"}, "Kitchen display", "tv", "tv"},
      {kPhilips, {"Philips", "55PUS7", "Bedroom", "tv"}, "Bedroom", "tv", "tv"},
      {kLg, {"LG", "webOS TV", "LG TV", "tv"}, "LG TV", "tv", "tv"},
  };
  const Swept& s = swept();
  for (const auto& c : cases) {
    SCOPED_TRACE(at(c.host));
    auto it = s.found.find(at(c.host));
    ASSERT_NE(it, s.found.end());
    EXPECT_EQ(it->second.fp, c.fp);
    const Device& d = s.devices.at(at(c.host));
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.via, std::vector<std::string>{"probe"});
  }
}

TEST_F(LanLab, PortRulesAndWebPages) {
  struct Case {
    int host;
    std::vector<std::uint16_t> open;
    WebPage web;
    std::string brand, model, hint;
  };
  const Case cases[] = {
      // The Hue and air-conditioner verdicts get no web page search.
      {kHue, {80}, {}, "Hue", "Philips Hue Bridge", ""},
      {kAircon, {51443}, {}, "MHI", "WF-RAC", ""},
      {kHomeAssistant, {8123}, {8123, false}, "Home Assistant", "", ""},
      // JSON on 8081 is no web page; the port makes a Sonoff "DIY".
      {kSonoff, {8081}, {}, "Sonoff", "DIY", ""},
      {kDirigera, {554, 8443}, {}, "IKEA Dirigera", "", ""},
      // 401 on port 80 is the web page; RTSP hints a camera.
      {kCamera, {80, 554}, {80, false}, "", "", "camera"},
      {kTlsDevice, {443}, {443, true}, "", "", ""},
      // A header that never ends gives no answer; an endless body ends at its cap and is a page.
      {kSlowWeb, {80, 8080}, {8080, false}, "", "", ""},
      // JSON for a page is none; a redirect to a foreign host is the page all the same.
      {kJsonPage, {80, 5000}, {5000, false}, "", "", ""},
  };
  const Swept& s = swept();
  for (const auto& c : cases) {
    SCOPED_TRACE(at(c.host));
    auto it = s.found.find(at(c.host));
    ASSERT_NE(it, s.found.end());
    EXPECT_EQ(it->second.open, c.open);
    EXPECT_EQ(it->second.web, c.web);
    const Device& d = s.devices.at(at(c.host));
    EXPECT_EQ(d.brand, c.brand);
    EXPECT_EQ(d.model, c.model);
    EXPECT_EQ(d.hint, c.hint);
  }
}

TEST_F(LanLab, RefusingHostIsRecordedWithoutPortsAndTextsStayEncodable) {
  const Swept& s = swept();
  ASSERT_TRUE(s.found.count(at(kRefusing)));
  EXPECT_TRUE(s.found.at(at(kRefusing)).open.empty());
  EXPECT_EQ(s.devices.at(at(kRefusing)).via, std::vector<std::string>{"probe"});
  EXPECT_EQ(s.devices.at(at(kRefusing)).kind, "other");
  // A name of bytes that are no UTF-8 is mended before it enters the record.
  ASSERT_TRUE(s.devices.count(at(kBadText)));
  const Device& bad = s.devices.at(at(kBadText));
  EXPECT_EQ(bad.brand, "Hue");
  EXPECT_NO_THROW((void)device_json(bad).dump());
  for (const auto& [ip, d] : s.devices) EXPECT_NO_THROW((void)device_json(d).dump()) << ip;
}

TEST_F(LanLab, KnocksFillTheArpTableWithTheHostsLinkAddresses) {
  const Swept& s = swept();
  EXPECT_EQ(s.arp.count(at(kShellyGen1)) ? s.arp.at(at(kShellyGen1)) : "", kIotMac);
  EXPECT_EQ(s.arp.count(at(kTasmota)) ? s.arp.at(at(kTasmota)) : "", kIotMac);
  EXPECT_EQ(s.arp.count(at(kRefusing)) ? s.arp.at(at(kRefusing)) : "", kRefusingMac);
  for (int last : kSilent) EXPECT_EQ(s.arp.count(at(last)), 0u) << at(last);
}

TEST_F(LanLab, NetbiosAndLlmnrNamesFromTheDevices) {
  std::map<std::string, std::string> netbios, llmnr;
  const std::vector<std::string> asked = {at(kTlsDevice), at(kSlowWeb), at(kJsonPage), at(kBadText), at(5),
                                          at(kRefusing)};
  lab_->in_scanner([&] {
    asio::io_context io;
    util::testing::IoThreads threads{io, 2};
    util::testing::run_coroutine(io, [&]() -> Task<void> {
      netbios = co_await udp_ask(asked, kNetbiosPort, netbios_queries(), parse_netbios, std::chrono::milliseconds(1500));
      llmnr = co_await udp_ask(asked, kLlmnrPort, llmnr_queries(), parse_dns_ptr, std::chrono::milliseconds(1500));
    });
    threads.wind_down(util::testing::kHangGuard);
  });
  // The group name and the other suffixes before the workstation name are passed over; the
  // short answer, the oversized datagram and the silent and refusing hosts give nothing.
  EXPECT_EQ(netbios, (std::map<std::string, std::string>{{at(kTlsDevice), "LABNAS"}, {at(kBadText), "PC\xef\xbf\xbd"}}));
  // The answer whose name points at itself ends without a name.
  EXPECT_EQ(llmnr, (std::map<std::string, std::string>{{at(kTlsDevice), "labnas.local"}}));
}

TEST_F(LanLab, ReverseNamesFromTheGatewaysNameServer) {
  std::map<std::string, std::string> names;
  const std::vector<std::string> about = {at(kTlsDevice), at(kCamera), at(kHue)};
  lab_->in_scanner([&] {
    asio::io_context io;
    util::testing::IoThreads threads{io, 2};
    util::testing::run_coroutine(io, [&]() -> Task<void> {
      // A question about each address to the gateway's port 53, one exchange each.
      const std::vector<std::string> gateway = {at(kGateway)};
      for (const auto& ip : about) {
        QueryBuilder question = [ip](std::size_t, const std::string&) { return llmnr_query(ip, 0x5000); };
        auto got = co_await udp_ask(gateway, 53, question, parse_dns_ptr, std::chrono::milliseconds(500));
        names[ip] = got.count(at(kGateway)) ? got.at(at(kGateway)) : "";
      }
    });
    threads.wind_down(util::testing::kHangGuard);
  });
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {at(kTlsDevice), "nas.home.lan"}, {at(kCamera), "cam.home.lan"}, {at(kHue), ""}}));
}

// The whole scan of this lab (every source, the identification pass, the cache and the
// order of the list) is tested here once `Scan` exists: the home above plus the
// discovery fakes (SSDP device and description, WS-Discovery camera, mDNS printer,
// speaker and another installation, Tuya broadcasters) and the hostile ones.
class LanScanLab : public LanLab {};

}  // namespace
}  // namespace kb::lan
