#include "internal/lan/scan.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>

#include <fstream>

#include "internal/lan/identify/scan_types.hpp"
#include "internal/lan/testing/canned_http.hpp"
#include "internal/lan/testing/udp_fake.hpp"
#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/private_netns.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::lan {
namespace {

using testing::canned_answer;
using testing::CannedServer;

bool contains_item(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ScanArp, EntriesThatAddNoDevice) {
  const std::vector<std::string> nets = {"192.168.1.0/24"};
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"192.168.1.20", "00:11:22:33:44:55", true},   {"192.168.1.20", "ff:ff:ff:ff:ff:ff", false},
      {"192.168.1.20", "01:00:5e:00:00:fb", false},  {"192.168.1.20", "33:33:00:00:00:01", false},
      {"192.168.1.255", "00:11:22:33:44:55", false}, {"192.168.1.0", "00:11:22:33:44:55", false},
      {"192.168.2.20", "00:11:22:33:44:55", false},  {"not an address", "00:11:22:33:44:55", false},
  };
  for (const auto& [ip, mac, taken] : cases) EXPECT_EQ(arp_entry_taken(ip, mac, nets), taken) << ip << " " << mac;
}

TEST(ScanRank, OrderOfTheResult) {
  auto dev = [](std::string ip, std::string role, std::string kind, std::string brand) {
    Device d;
    d.ip = std::move(ip);
    d.role = std::move(role);
    d.kind = std::move(kind);
    d.brand = std::move(brand);
    return d;
  };
  std::vector<Device> v = {
      dev("192.168.1.10", "", "other", ""),        dev("192.168.1.9", "", "other", "Acme"),
      dev("192.168.1.30", "", "printer", ""),      dev("192.168.1.8", "", "camera", ""),
      dev("192.168.1.1", "router", "router", ""),  dev("192.168.1.50", "", "fernhold", "Shelly"),
      dev("192.168.1.23", "self", "computer", ""), dev("192.168.1.9", "", "other", ""),
  };
  sort_scan_result(v);
  std::vector<std::string> got;
  for (const auto& d : v) got.push_back(d.ip + " " + std::to_string(scan_rank(d)));
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.23 0", "192.168.1.50 1", "192.168.1.1 2", "192.168.1.8 3",
                                           "192.168.1.9 3", "192.168.1.30 4", "192.168.1.9 5", "192.168.1.10 5"}));
}

TEST(ScanTitle, TitlesOfPages) {
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><TITLE lang=en>\n  Front   Door\n\tCamera </title>", "Front Door Camera"},
      {"<title>" + std::string(120, 'a') + "</title>", std::string(120, 'a')},
      {"<title>" + std::string(121, 'a') + "</title>", ""},
      {"<title>a <b>bold</b></title>", ""},
      {"<title></title>", ""},
      {"<title>one</title><title>two</title>", "one"},
      {"no page", ""},
  };
  for (const auto& [body, title] : cases) EXPECT_EQ(page_title(body), title) << body.substr(0, 40);
}

TEST(ScanOnvif, RequestAndAcceptedAnswers) {
  EXPECT_EQ(onvif_request_body(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><GetSystemDateAndTime "
            "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>");
  EXPECT_EQ(onvif_request_body().size(), 200u);
  const std::pair<const char*, bool> cases[] = {
      {"<env:Envelope><env:Body><tds:GetSystemDateAndTimeResponse/></env:Body></env:Envelope>", true},
      {"<env:Envelope xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Fault/></env:Envelope>", true},
      {"<s:Envelope><s:Body><GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"
       "GetSystemDateAndTimeResponse</s:Body></s:Envelope>",
       false},
      {"<s:Envelope><s:Fault/></s:Envelope>", false},
      {"{\"Envelope\": \"www.onvif.org\"}", true},
      {"", false},
  };
  for (const auto& [answer, accepted] : cases) EXPECT_EQ(onvif_accepted(answer), accepted) << answer;
}

TEST(ScanSweepRecord, VerdictsPortRulesAndWebPorts) {
  Device d;
  apply_findings(d, HostFindings{"192.168.1.5", {80, 8123}, {}, {80, false}});
  EXPECT_EQ(d.via, (std::vector<std::string>{"probe"}));
  EXPECT_EQ(d.port_set, (std::set<int>{80, 8123}));
  EXPECT_EQ(d.brand, "Home Assistant");
  EXPECT_EQ(d.web_port, 80);
  apply_findings(d, HostFindings{"192.168.1.5", {554}, {}, {}});
  EXPECT_EQ(d.web_port, 80) << "no page found keeps the web port";
  EXPECT_EQ(d.hint, "camera");
  Device s;
  s.brand = "Acme";
  apply_findings(s, HostFindings{"192.168.1.6", {80, 554}, {"Shelly", "Shelly 1", "Hall", "iot"}, {}});
  EXPECT_EQ(s.brand, "Shelly");
  EXPECT_EQ(s.fp.name, "Hall");
  EXPECT_EQ(s.model, "Shelly 1");
  EXPECT_EQ(s.type, "iot");
  EXPECT_EQ(s.names.at("fp"), "Hall");
  EXPECT_EQ(s.hint, "") << "the port rules do not follow a verdict";
}

TEST(ScanSecondLook, Candidates) {
  auto with = [](auto change) {
    Device d;
    change(d);
    return mhi_candidate(d);
  };
  EXPECT_TRUE(with([](Device& d) { d.port_set = {51443}; }));
  EXPECT_TRUE(with([](Device& d) { d.vendor = "BroadLink Co"; }));
  EXPECT_TRUE(with([](Device& d) { d.names["NetBIOS"] = "bl-ac01"; }));
  EXPECT_FALSE(with([](Device&) {}));
  EXPECT_FALSE(with([](Device& d) {
    d.port_set = {51443};
    d.fp.brand = "MHI";
  }));
  EXPECT_FALSE(with([](Device& d) {
    d.port_set = {51443};
    d.role = "router";
  }));
  EXPECT_FALSE(with([](Device& d) {
    d.port_set = {51443};
    d.kind = "fernhold";
  }));
}

// --- certificates ---

struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  explicit TestCert(const std::string& cn) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    if (!cn.empty()) {
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0);
    } else {
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Acme"), -1, -1, 0);
    }
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Accepts TLS connections on loopback with the certificate until the io_context stops.
Task<void> tls_server(asio::ip::tcp::acceptor& acc, asio::ssl::context& ctx) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(use_tuple);
    if (ec) co_return;
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), ctx);
    co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
  }
}

TEST(ScanTls, CommonNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Garage NVR ", "Garage NVR"}, {"LocalHost", ""}, {"127.0.0.1", ""}, {"", ""}};
  for (const auto& [cn, want] : cases) {
    TestCert tc(cn);
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), tc.cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), tc.key), 1);
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(asio::make_strand(io), tls_server(acc, ctx), asio::detached);
    util::testing::IoThreads threads(io, 2);
    std::string got = "unset";
    util::testing::run_coroutine(io, [&]() -> Task<void> {
      got = co_await tls_cn("127.0.0.1", acc.local_endpoint().port(), std::chrono::seconds(5));
    });
    EXPECT_EQ(got, want) << cn;
    io.stop();
  }
  // Nothing listening: empty at once.
  asio::io_context io;
  util::testing::IoThreads threads(io, 1);
  std::string got = "unset";
  util::testing::run_coroutine(io,
                               [&]() -> Task<void> { got = co_await tls_cn("127.0.0.1", 1, std::chrono::seconds(5)); });
  EXPECT_EQ(got, "");
}

// --- the whole scan over fakes on loopback addresses ---

void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(Scan, PhasesOverFakeDevices) {
  std::string why;
  const std::vector<std::string> addrs = {"10.77.1.1", "10.77.1.2", "10.77.1.3"};
  bool ran_body = false;
  const bool ran = util::testing::run_in_private_netns(
      [&] {
        for (const auto& a : addrs) {
          if (!testing::add_loopback_address(a, why)) return;
        }
        ran_body = true;
        // 10.77.1.2: a camera page with an ONVIF service; 10.77.1.3: port 8123 open but
        // no Home Assistant behind it, and an SSDP reply.
        CannedServer cam({{"/", canned_answer(200, "<html><title>IPC  Garage</title></html>",
                                              "Content-Type: text/html\r\nServer: Hikvision-Webs\r\n")},
                          {"/onvif/device_service",
                           canned_answer(200, "<env:Envelope><tds:GetSystemDateAndTimeResponse/></env:Envelope>")}},
                         asio::ip::make_address("10.77.1.2"));
        CannedServer fake_ha({{"/", canned_answer(200, "<html>router</html>", "Content-Type: text/html\r\n")}},
                             asio::ip::make_address("10.77.1.3"));
        testing::UdpFake ssdp_dev("10.77.1.3", [](const std::string& req) {
          return req.find("ST: ssdp:all\r\n") == std::string::npos
                     ? std::vector<std::string>{}
                     : std::vector<std::string>{"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nSERVER: Box/1\r\n\r\n"};
        });
        winutil::test_support::TempDir dir;
        write_file(dir.path() / "arp",
                   "IP address       HW type     Flags       HW address            Mask     Device\n"
                   "10.77.1.2        0x1         0x2         00:11:22:33:44:55     *        lo\n"
                   "10.77.1.3        0x1         0x2         00:11:22:33:44:33     *        lo\n"
                   "10.77.1.5        0x1         0x2         00:11:22:33:44:66     *        lo\n"
                   "10.77.1.7        0x1         0x2         ff:ff:ff:ff:ff:ff     *        lo\n"
                   "10.99.0.1        0x1         0x2         00:11:22:33:44:77     *        lo\n");
        write_file(dir.path() / "route",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                   "lo\t00000000\t06014D0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
        ScanOptions opt;
        opt.net.interfaces = [] {
          Iface lo;
          lo.name = "eth0";
          lo.up = true;
          lo.addrs = {{asio::ip::make_address("10.77.1.1"), {255, 255, 255, 248}}};
          return std::vector<Iface>{lo};
        };
        opt.net.arp_file = dir.path() / "arp";
        opt.net.route_file = dir.path() / "route";
        opt.net.test_net_file.clear();
        opt.host_name = [] { return "workstation.home"; };
        opt.reverse_lookup = [](const std::string& ip) { return ip == "10.77.1.3" ? "box.lan." : ""; };
        IdentCache cache;
        opt.cache = &cache;
        util::WorkerPool pool(2);
        opt.workers = &pool;
        opt.discovery.ssdp_to = ssdp_dev.endpoint();
        opt.discovery.wsd_to = {asio::ip::make_address("10.77.1.3"), 9};
        opt.discovery.tuya_ports = {};
        opt.discovery.ssdp_resend = std::chrono::milliseconds(20);
        opt.discovery.ssdp_read_margin = std::chrono::milliseconds(50);
        opt.discovery.wsd_read_margin = std::chrono::milliseconds(50);
        opt.multicast_extra = std::chrono::milliseconds(100);
        opt.netbios_port = 9;
        opt.llmnr_port = 9;
        opt.name_wait = std::chrono::milliseconds(20);
        opt.lookup_timeout = std::chrono::seconds(3);
        ProbeConfig& p = opt.probe;
        p.first_ports = {80, 8123};
        p.second_ports = {};
        p.third_ports = {};
        p.port_map = {{80, cam.port()}, {8123, fake_ha.port()}};
        p.first_timeout = p.first_timeout_retry = std::chrono::milliseconds(100);
        p.knock_wait = p.retry_knock_wait = std::chrono::milliseconds(0);
        p.knock_port = 9;

        asio::io_context io;
        util::testing::IoThreads threads(io, 4);
        std::vector<Device> got;
        const std::vector<std::string> no_interface = {"none"};
        util::testing::run_coroutine(io, [&]() -> Task<void> {
          got = co_await scan(Clock::now() + std::chrono::seconds(30), std::chrono::seconds(1), no_interface, opt);
        });
        threads.wind_down(util::testing::kHangGuard);

        std::vector<std::string> order;
        for (const auto& d : got) order.push_back(d.ip);
        // Self, router, the camera (a brand-less camera ranks with the branded), the rest.
        // Every address of the loopback's network answers here (refused), so the sweep
        // records .4 and .5 as well.
        EXPECT_EQ(order, (std::vector<std::string>{"10.77.1.1", "10.77.1.6", "10.77.1.2", "10.77.1.3", "10.77.1.4",
                                                   "10.77.1.5"}));
        auto find = [&](const std::string& ip) {
          auto it = std::find_if(got.begin(), got.end(), [&](const Device& d) { return d.ip == ip; });
          return it == got.end() ? Device{} : *it;
        };
        const Device self = find("10.77.1.1");
        EXPECT_EQ(self.role, "self");
        EXPECT_EQ(self.name, "workstation.home");
        const Device gw = find("10.77.1.6");
        EXPECT_EQ(gw.role, "router");
        EXPECT_EQ(gw.via, (std::vector<std::string>{"gateway", "probe"}));
        const Device c = find("10.77.1.2");
        EXPECT_EQ(c.via, (std::vector<std::string>{"ONVIF", "probe"}));
        EXPECT_EQ(c.mac, "00:11:22:33:44:55");
        EXPECT_EQ(c.name, "IPC Garage");
        EXPECT_EQ(c.kind, "camera");
        EXPECT_EQ(c.ports, (std::vector<int>{80}));
        const Device b = find("10.77.1.3");
        EXPECT_EQ(b.brand, "") << "port 8123 without Home Assistant behind it";
        EXPECT_EQ(b.names.count("PTR") ? b.names.at("PTR") : "", "box");
        EXPECT_TRUE(contains_item(b.services, "ssdp:upnp:rootdevice"));
        EXPECT_EQ(b.via, (std::vector<std::string>{"SSDP", "probe"}));
        EXPECT_EQ(find("10.77.1.5").mac, "00:11:22:33:44:66") << "the ARP table's MAC";
        EXPECT_EQ(find("10.77.1.4").mac, "");

        // Without the sweep: the ARP table alone adds devices, which a source's keep
        // their own Via.
        opt.sweep_limit = Clock::duration::zero();
        asio::io_context io2;
        util::testing::IoThreads threads2(io2, 2);
        util::testing::run_coroutine(io2, [&]() -> Task<void> {
          got = co_await scan(Clock::now() + std::chrono::seconds(30), std::chrono::seconds(1), no_interface, opt);
        });
        threads2.wind_down(util::testing::kHangGuard);
        EXPECT_EQ(find("10.77.1.5").via, (std::vector<std::string>{"ARP"}));
        EXPECT_EQ(find("10.77.1.3").via, (std::vector<std::string>{"SSDP"}));
        EXPECT_EQ(find("10.77.1.3").mac, "00:11:22:33:44:33");
        EXPECT_EQ(find("10.77.1.7").ip, "") << "a broadcast MAC adds nothing";
        EXPECT_EQ(find("10.99.0.1").ip, "") << "outside the local networks";
        pool.shutdown();
      },
      why);
  if (!ran || !ran_body) KB_SKIP_OR_FAIL(why);
}

}  // namespace
}  // namespace kb::lan
