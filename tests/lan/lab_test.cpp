// The scanner's parts against a home network of fake devices in namespaces: the sweep
// with its fingerprints, port rules and web pages; NetBIOS, LLMNR and reverse names; the
// ARP table the knocks fill. One lab and one sweep serve every case of a suite.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "internal/lan/homenet.hpp"
#include "internal/lan/identify/names.hpp"
#include "internal/lan/identify/scan_types.hpp"
#include "internal/lan/probes/probe.hpp"
#include "internal/lan/scan.hpp"
#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "tests/lan/home.hpp"

namespace kb::lan {
namespace {

using namespace lab;  // the home's addresses and fakes
using util::Json;

std::string at(int last) { return home_ip(last); }
const std::vector<int> kSilent = home_silent_hosts();

struct Swept {
  std::map<std::string, HostFindings> found;
  std::map<std::string, Device> devices;  // finalized
  std::map<std::string, std::string> arp;
  std::vector<LocalNet> nets;
  std::string gateway;
};

// The sweep's findings and the finalized record of one host; null when it was not found.
std::pair<const HostFindings*, const Device*> swept_host(const Swept& s, int host) {
  const auto f = s.found.find(at(host));
  const auto d = s.devices.find(at(host));
  if (f == s.found.end() || d == s.devices.end()) return {nullptr, nullptr};
  return {&f->second, &d->second};
}

class LanLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = std::make_unique<lab::Lab>(home_network()); }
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
      util::testing::run_coroutine(
          io, [&]() -> Task<void> { co_await subnet_probe(default_probe_config(), sink, s.nets); });
      threads.wind_down(util::testing::kHangGuard);
      s.arp = arp_table(here);
    });
    for (const auto& [ip, f] : s.found) {
      Device d;
      d.ip = ip;
      apply_findings(d, f);  // as the scan's sink writes them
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
  EXPECT_EQ(s.nets[0].cidr(), "10.77.0.0/26");
  EXPECT_EQ(s.nets[0].ip.to_string(), at(kScanner));
  EXPECT_EQ(s.gateway, at(kGateway));
  EXPECT_EQ(subnet_ips(s.nets).size(), 61u);
}

TEST_F(LanLab, SweepFindsEveryResponderAndNoSilentAddress) {
  const Swept& s = swept();
  for (int last = 1; last <= 62; ++last) {
    if (last == kScanner) continue;
    const bool silent = last == kFirewalled || std::find(kSilent.begin(), kSilent.end(), last) != kSilent.end();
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
    const auto [f, d] = swept_host(s, c.host);
    ASSERT_TRUE(f && d);
    EXPECT_EQ(f->fp, c.fp);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->type, c.type);
    EXPECT_EQ(d->kind, c.kind);
    EXPECT_EQ(d->via, std::vector<std::string>{"probe"});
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
      {kOnvifCamera, {80, 554}, {80, false}, "", "", "camera"},
      {kPrinter, {631}, {}, "", "", ""},
      // The Home Assistant check of the identification pass clears this one.
      {kFakeHomeAssistant, {8123}, {8123, false}, "Home Assistant", "", ""},
      {kUpnp, {}, {}, "", "", ""},
  };
  const Swept& s = swept();
  for (const auto& c : cases) {
    SCOPED_TRACE(at(c.host));
    const auto [f, d] = swept_host(s, c.host);
    ASSERT_TRUE(f && d);
    EXPECT_EQ(f->open, c.open);
    EXPECT_EQ(f->web, c.web);
    EXPECT_EQ(d->brand, c.brand);
    EXPECT_EQ(d->model, c.model);
    EXPECT_EQ(d->hint, c.hint);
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
  EXPECT_EQ(s.arp.count(at(kShellyGen1)) ? s.arp.at(at(kShellyGen1)) : "", iot_mac(kShellyGen1));
  EXPECT_EQ(s.arp.count(at(kTasmota)) ? s.arp.at(at(kTasmota)) : "", iot_mac(kTasmota));
  EXPECT_EQ(s.arp.count(at(kRefusing)) ? s.arp.at(at(kRefusing)) : "", kRefusingMac);
  // Silent to every connect, yet its link answered the knocks.
  EXPECT_EQ(s.arp.count(at(kFirewalled)) ? s.arp.at(at(kFirewalled)) : "", kFirewalledMac);
  for (int last : kSilent) EXPECT_EQ(s.arp.count(at(last)), 0u) << at(last);
}

TEST_F(LanLab, NetbiosAndLlmnrNamesFromTheDevices) {
  std::map<std::string, std::string> netbios, llmnr;
  const std::vector<std::string> asked = {at(kTlsDevice), at(kSlowWeb), at(kJsonPage),
                                          at(kBadText),   at(5),        at(kRefusing)};
  lab_->in_scanner([&] {
    asio::io_context io;
    util::testing::IoThreads threads{io, 2};
    util::testing::run_coroutine(io, [&]() -> Task<void> {
      netbios =
          co_await udp_ask(asked, kNetbiosPort, netbios_queries(), parse_netbios, std::chrono::milliseconds(1500));
      llmnr = co_await udp_ask(asked, kLlmnrPort, llmnr_queries(), parse_dns_ptr, std::chrono::milliseconds(1500));
    });
    threads.wind_down(util::testing::kHangGuard);
  });
  // The group name and the other suffixes before the workstation name are passed over; the
  // short answer, the oversized datagram and the silent and refusing hosts give nothing.
  EXPECT_EQ(netbios,
            (std::map<std::string, std::string>{{at(kTlsDevice), "LABNAS"}, {at(kBadText), "PC\xef\xbf\xbd"}}));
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

// --- the discovery fakes answer as the devices do ---

// Datagrams received on `fd` until `enough` says so or the hang guard passes, with
// their senders.
using Datagrams = std::multimap<std::string, std::string>;
Datagrams receive_until(int fd, const std::function<bool(const Datagrams&)>& enough) {
  Datagrams got;
  const auto guard = std::chrono::steady_clock::now() + util::testing::kHangGuard;
  while (!enough(got) && std::chrono::steady_clock::now() < guard) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    got.emplace(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)).to_string(), std::move(buf));
  }
  return got;
}

bool from_all(const Datagrams& got, const std::vector<int>& hosts) {
  return std::all_of(hosts.begin(), hosts.end(), [&](int h) { return got.count(at(h)) > 0; });
}

int udp_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

void send_to(int fd, const std::string& ip, std::uint16_t port, std::string_view data) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A one-question DNS query for the PTR records of `name`.
std::string ptr_question(const std::string& name) {
  std::string q("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  std::size_t start = 0;
  while (start < name.size()) {
    const auto dot = std::min(name.find('.', start), name.size());
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  return q + std::string("\0\0\x0c\0\1", 5);
}

TEST_F(LanLab, SsdpDevicesAnswerTheSearchAndServeTheirDescriptions) {
  const std::vector<int> answering = {kUpnp,
                                      kBadXml,
                                      kEntityBomb,
                                      kEndlessDescription,
                                      kForeignLocation,
                                      kRedirectLocation,
                                      kHugeDatagram,
                                      kBadTextDescription};
  Datagrams got;
  HttpAnswer description, redirect;
  lab_->in_scanner([&] {
    const int fd = udp_socket(0);
    send_to(fd, "239.255.255.250", 1900,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: "
            "ssdp:all\r\n\r\n");
    got = receive_until(fd, [&](const Datagrams& g) { return from_all(g, answering); });
    ::close(fd);
    asio::io_context io;
    util::testing::IoThreads threads{io, 1};
    util::testing::run_coroutine(io, [&]() -> Task<void> {
      description =
          co_await http_get_body(scan_client(), "http://" + at(kUpnp) + ":49152/description.xml", kScanHttpTimeout);
      redirect = co_await http_get_body(scan_client(), "http://" + at(kRedirectLocation) + ":49152/description.xml",
                                        kScanHttpTimeout);
    });
    threads.wind_down(util::testing::kHangGuard);
  });
  ASSERT_TRUE(from_all(got, answering)) << lab_->fakes_log();
  const std::string& upnp = got.find(at(kUpnp))->second;
  EXPECT_NE(upnp.find("LOCATION: http://" + at(kUpnp) + ":49152/description.xml\r\n"), std::string::npos) << upnp;
  EXPECT_NE(upnp.find("ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"), std::string::npos);
  EXPECT_NE(got.find(at(kForeignLocation))->second.find("LOCATION: http://" + at(kUpnp) + ":"), std::string::npos);
  EXPECT_GT(got.find(at(kHugeDatagram))->second.size(), 4096u);
  EXPECT_EQ(description.status, 200);
  EXPECT_NE(description.body.find("<friendlyName>Living Room Renderer</friendlyName>"), std::string::npos);
  EXPECT_EQ(redirect.status, 302);
}

TEST_F(LanLab, OnvifCameraAnswersTheProbeAndItsDeviceService) {
  Datagrams got;
  HttpAnswer honest, echo;
  lab_->in_scanner([&] {
    const int fd = udp_socket(0);
    send_to(fd, "239.255.255.250", 3702,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope><e:Header><w:MessageID>uuid:lab-probe"
            "</w:MessageID></e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>"
            "</e:Body></e:Envelope>");
    got = receive_until(fd, [&](const Datagrams& g) { return from_all(g, {kOnvifCamera}); });
    ::close(fd);
    asio::io_context io;
    util::testing::IoThreads threads{io, 1};
    util::testing::run_coroutine(io, [&]() -> Task<void> {
      HttpRequest ask{"POST", "", "application/soap+xml; charset=utf-8",
                      "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"};
      ask.url = "http://" + at(kOnvifCamera) + ":80/onvif/device_service";
      honest = co_await scan_client().send(ask, 16384, kScanHttpTimeout);
      ask.url = "http://" + at(kOnvifEcho) + ":80/onvif/device_service";
      echo = co_await scan_client().send(ask, 16384, kScanHttpTimeout);
    });
    threads.wind_down(util::testing::kHangGuard);
  });
  ASSERT_TRUE(from_all(got, {kOnvifCamera})) << lab_->fakes_log();
  const std::string& match = got.find(at(kOnvifCamera))->second;
  EXPECT_NE(match.find("ProbeMatch"), std::string::npos);
  EXPECT_NE(match.find("uuid:lab-probe"), std::string::npos);
  EXPECT_NE(match.find("onvif://www.onvif.org/name/Front%20Door"), std::string::npos);
  EXPECT_NE(honest.body.find("GetSystemDateAndTimeResponse"), std::string::npos);
  EXPECT_NE(echo.body.find("<GetSystemDateAndTime xmlns"), std::string::npos);
}

TEST_F(LanLab, MdnsDevicesAnswerForTheirServiceTypes) {
  const std::map<std::string, int> types = {
      {"_ipp._tcp.local", kPrinter}, {"_raop._tcp.local", kSpeaker}, {"_fernhold._udp.local", kPeer}};
  std::map<std::string, std::string> answers;  // type -> the answer's sender
  lab_->in_scanner([&] {
    // A query from a port other than 5353 gets its answer by unicast (RFC 6762, 6.7).
    const int fd = udp_socket(0);
    for (const auto& [type, host] : types) {
      send_to(fd, "224.0.0.251", 5353, ptr_question(type));
      const Datagrams got = receive_until(fd, [&, host = host](const Datagrams& g) { return from_all(g, {host}); });
      for (const auto& [from, data] : got) {
        if (data.find(type.substr(1, type.find('.') - 1)) != std::string::npos) answers[type] = from;
      }
    }
    ::close(fd);
  });
  for (const auto& [type, host] : types) EXPECT_EQ(answers[type], at(host)) << type << "\n" << lab_->fakes_log();
}

TEST_F(LanLab, TuyaDevicesBroadcastTheirFrames) {
  Datagrams plain, cipher;
  lab_->in_scanner([&] {
    const int a = udp_socket(6666), b = udp_socket(6667);
    plain = receive_until(a, [&](const Datagrams& g) { return from_all(g, {kTuyaPlain}); });
    cipher = receive_until(b, [&](const Datagrams& g) { return from_all(g, {kTuyaCipher}); });
    ::close(a);
    ::close(b);
  });
  ASSERT_TRUE(from_all(plain, {kTuyaPlain})) << lab_->fakes_log();
  ASSERT_TRUE(from_all(cipher, {kTuyaCipher}));
  const std::string& p = plain.find(at(kTuyaPlain))->second;
  const std::string& c = cipher.find(at(kTuyaCipher))->second;
  EXPECT_EQ(p.substr(0, 4), std::string("\0\0\x55\xaa", 4));
  EXPECT_NE(p.find("\"gwId\":\"bf0123456789abcdef\""), std::string::npos);
  // prefix 4, header 12, return code 4, encrypted blocks, check value and suffix 8.
  EXPECT_EQ((c.size() - 28) % 16, 0u);
  EXPECT_EQ(c.find("gwId"), std::string::npos);
}

// The whole scan of this lab (every source, the identification pass, the cache and the
// order of the list) is tested here once `Scan` exists: the home above plus the
// discovery fakes (SSDP device and description, WS-Discovery camera, mDNS printer,
// speaker and another installation, Tuya broadcasters) and the hostile ones.
class LanScanLab : public LanLab {
 protected:
  // One scan of the lab from the scanner's namespace, as the routes run it (4 s of
  // listening), with the lab's tables, the gateway's name server for reverse names and
  // the suite's own identity cache.
  static std::vector<Device> scan_lab(ProbeConfig probe = default_probe_config()) {
    std::vector<Device> out;
    lab_->in_scanner([&] {
      const auto refused = lab::ahead_of_load();
      ASSERT_FALSE(refused) << *refused;
      ScanOptions opt;
      opt.probe = probe;
      opt.net = lab::thread_net_sources();
      opt.cache = &cache_;
      opt.host_name = [] { return std::string("labscanner"); };
      opt.reverse_lookup = reverse_from_gateway;
      asio::io_context io;
      util::testing::IoThreads threads{io, 2};
      util::testing::run_coroutine(io, [&]() -> Task<void> {
        out = co_await scan(Clock::now() + std::chrono::seconds(45), std::chrono::seconds(4), {}, opt);
      });
      threads.wind_down(util::testing::kHangGuard);
    });
    return out;
  }

  // The PTR name of an address from the gateway's name server, empty for none.
  static std::string reverse_from_gateway(const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    const Bytes q = llmnr_query(ip, 0x5a5a);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, at(kGateway).c_str(), &a.sin_addr);
    std::string name;
    if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) {
      pollfd p{fd, POLLIN, 0};
      std::vector<std::uint8_t> buf(4096);
      if (::poll(&p, 1, 1000) > 0) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) name = parse_dns_ptr(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      }
    }
    ::close(fd);
    return name;
  }

  static IdentCache cache_;
};
IdentCache LanScanLab::cache_;

const Device* scanned(const std::vector<Device>& found, int host) {
  for (const auto& d : found) {
    if (d.ip == at(host)) return &d;
  }
  return nullptr;
}

TEST_F(LanScanLab, ScanFindsNamesAndClassifiesTheHomeInRankOrder) {
  const std::vector<Device> found = scan_lab();
  // The own computer, the other installation, the router, the branded devices and
  // cameras, the rest, and devices of kind "other" last; by address within each rank.
  std::vector<int> order;
  for (const auto& d : found) order.push_back(std::stoi(d.ip.substr(d.ip.rfind('.') + 1)));
  EXPECT_EQ(order, (std::vector<int>{kScanner,
                                     kPeer,
                                     kGateway,
                                     kOnvifCamera,
                                     kTuyaPlain,
                                     kTuyaCipher,
                                     kShellyGen1,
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
                                     kBadText,
                                     kUpnp,
                                     kPrinter,
                                     kSpeaker,
                                     kTlsDevice,
                                     kSlowWeb,
                                     kJsonPage,
                                     kBadXml,
                                     kEntityBomb,
                                     kEndlessDescription,
                                     kForeignLocation,
                                     kRedirectLocation,
                                     kOnvifEcho,
                                     kFakeHomeAssistant,
                                     kRefusing,
                                     kHugeDatagram,
                                     kBadTextDescription,
                                     kFirewalled}))
      << lab_->fakes_log();

  struct Case {
    int host;
    std::string name, kind, brand, model;
    std::vector<std::string> via;
  };
  const Case cases[] = {
      {kScanner, "labscanner", "computer", "", "", {"self"}},
      {kPeer, "Study laptop", "fernhold", "", "", {"mDNS", "probe"}},
      {kGateway, "Router login", "router", "", "", {"gateway", "probe"}},
      {kOnvifCamera, "Front Door", "camera", "", "IPC-B140", {"ONVIF", "probe"}},
      {kTuyaPlain, "tuya-abcdef", "iot", "Tuya", "Tuya 3.4", {"Tuya", "probe"}},
      {kTuyaCipher, "tuya-554433", "iot", "Tuya", "Tuya 3.3", {"Tuya", "probe"}},
      {kShellyGen1, "Shelly 2.5", "iot", "Shelly", "Shelly 2.5", {"probe"}},
      {kHue, "Hue Lab", "iot", "Hue", "Philips Hue Bridge", {"probe"}},
      {kAircon, "MHI heat pump", "heatpump", "MHI", "WF-RAC", {"probe"}},
      {kSamsung, "[TV] Living", "tv", "Samsung", "QE55Q80", {"probe"}},
      // No name of its own: the address stands for it.
      {kHomeAssistant, at(kHomeAssistant), "server", "Home Assistant", "", {"probe"}},
      {kDirigera, at(kDirigera), "camera", "IKEA Dirigera", "", {"probe"}},
      // The reverse name from the gateway's name server, cut at its first label.
      {kCamera, "cam", "camera", "", "", {"probe"}},
      {kBadText, "Lamp\xef\xbf\xbd\xef\xbf\xbd", "iot", "Hue", "Philips Hue Bridge", {"probe"}},
      {kUpnp, "Living Room Renderer", "tv", "", "LR-2", {"SSDP", "probe"}},
      {kPrinter, "Lab LaserJet 400", "printer", "", "Lab LaserJet 400", {"mDNS", "probe"}},
      {kSpeaker, "Living Room", "speaker", "", "LabSpeaker1", {"mDNS", "probe"}},
      // NetBIOS names before the reverse name and the certificate's.
      {kTlsDevice, "LABNAS", "nas", "", "", {"probe"}},
      // Its port 8123 serves no Home Assistant: the brand of the port is taken back.
      {kFakeHomeAssistant, at(kFakeHomeAssistant), "iot", "", "", {"probe"}},
      {kBadXml, at(kBadXml), "iot", "", "Linux/5.10 UPnP/1.0 LabRenderer/2.1", {"SSDP", "probe"}},
      {kHugeDatagram, "Huge", "other", "", "H", {"SSDP", "probe"}},
      {kBadTextDescription, "Disk\xef\xbf\xbd\xef\xbf\xbd", "other", "", "B", {"SSDP", "probe"}},
      {kRefusing, at(kRefusing), "other", "", "", {"probe"}},
      {kFirewalled, at(kFirewalled), "other", "", "", {"ARP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(at(c.host));
    const Device* d = scanned(found, c.host);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->kind, c.kind);
    EXPECT_EQ(d->brand, c.brand);
    EXPECT_EQ(d->model, c.model);
    EXPECT_EQ(d->via, c.via);
  }
  const Device* peer = scanned(found, kPeer);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer_id, kPeerId);
  EXPECT_TRUE(peer->pairing);
  // The ARP table gives each device its own link address.
  EXPECT_EQ(scanned(found, kShellyGen1)->mac, iot_mac(kShellyGen1));
  EXPECT_EQ(scanned(found, kFirewalled)->mac, kFirewalledMac);
  for (const auto& d : found) EXPECT_NO_THROW((void)device_json(d).dump()) << d.ip;

  // A second scan that no longer reaches the television's information port: the
  // identity cache of the first gives it its fingerprint's identity by its MAC.
  ProbeConfig blind = default_probe_config();
  std::erase(blind.second_ports, std::uint16_t{8001});
  const std::vector<Device> again = scan_lab(blind);
  const Device* tv = scanned(again, kSamsung);
  ASSERT_TRUE(tv);
  EXPECT_TRUE(tv->port_set.empty());
  EXPECT_EQ(tv->name, "[TV] Living");
  EXPECT_EQ(tv->brand, "Samsung");
  EXPECT_EQ(tv->model, "QE55Q80");
  EXPECT_EQ(tv->kind, "tv");
}

}  // namespace
}  // namespace kb::lan
