#include "internal/lan/probes/probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "internal/lan/testing/canned_http.hpp"
#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"

namespace kb::lan {
namespace {

using asio::ip::tcp;
using testing::Canned;
using testing::canned_answer;
using testing::CannedServer;
using testing::json_answer;
using testing::Serve;
using util::testing::IoThreads;
using util::testing::run_coroutine;

const std::string kLo = "127.0.0.1";

}  // namespace

void PrintTo(const FpVerdict& v, std::ostream* os) {
  *os << "{" << v.brand << " | " << v.model << " | " << v.name << " | " << v.typ << "}";
}

namespace {

struct ProbeFixture : ::testing::Test {
  asio::io_context io;
  // Several threads, so the workers' tasks end on other threads than the one waiting.
  IoThreads threads{io, 4};
  ~ProbeFixture() override { threads.wind_down(util::testing::kHangGuard); }
};

// A port with nothing listening: bound, then closed again.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t p = acc.local_endpoint().port();
  acc.close();
  return p;
}

LocalNet local_net(const char* ip, const char* net, std::array<std::uint8_t, 4> mask) {
  return LocalNet{asio::ip::make_address_v4(ip), asio::ip::make_address_v4(net), mask};
}

TEST(SubnetIps, CountsAndExclusions) {
  struct Case {
    const char* what;
    std::vector<LocalNet> nets;
    std::size_t count;
    std::string first, last;
  };
  const Case cases[] = {
      {"a /24 without network, broadcast and own address",
       {local_net("192.168.1.23", "192.168.1.0", {255, 255, 255, 0})},
       253,
       "192.168.1.1",
       "192.168.1.254"},
      {"a /30 gives the one other host",
       {local_net("10.0.0.1", "10.0.0.0", {255, 255, 255, 252})},
       1,
       "10.0.0.2",
       "10.0.0.2"},
      {"a /16 is the own /24",
       {local_net("172.16.5.9", "172.16.0.0", {255, 255, 0, 0})},
       253,
       "172.16.5.1",
       "172.16.5.254"},
      {"a mask that is no prefix counts as /0",
       {local_net("10.1.2.3", "10.1.0.3", {255, 0, 255, 255})},
       253,
       "10.1.2.1",
       "10.1.2.254"},
      {"a network listed twice adds nothing",
       {local_net("192.168.1.23", "192.168.1.0", {255, 255, 255, 0}),
        local_net("192.168.1.24", "192.168.1.0", {255, 255, 255, 0})},
       254,
       "192.168.1.1",
       "192.168.1.23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ips = subnet_ips(c.nets);
    ASSERT_EQ(ips.size(), c.count);
    EXPECT_EQ(ips.front(), c.first);
    EXPECT_EQ(ips.back(), c.last);
    for (const auto& n : c.nets) {
      if (c.nets.size() > 1) break;  // the second network's own address is the first's host
      EXPECT_EQ(std::count(ips.begin(), ips.end(), n.ip.to_string()), 0);
    }
  }
}

TEST(PortRules, BrandsModelsAndCameraHint) {
  struct Case {
    std::vector<std::uint16_t> open;
    PortRuleFields before, after;
  };
  const Case cases[] = {
      {{8081}, {}, {"Sonoff", "DIY", ""}},
      {{8081}, {"Acme", "X1", ""}, {"Acme", "X1", ""}},
      {{8123, 8081}, {}, {"Sonoff", "DIY", ""}},
      {{8123}, {}, {"Home Assistant", "", ""}},
      {{80, 8443}, {}, {"", "", ""}},
      {{554, 8443}, {}, {"IKEA Dirigera", "", ""}},
      {{554}, {}, {"", "", "camera"}},
      {{554, 8443}, {"Acme", "", ""}, {"Acme", "", "camera"}},
  };
  for (const auto& c : cases) {
    PortRuleFields f = c.before;
    apply_port_rules(c.open, f);
    EXPECT_EQ(f.brand, c.after.brand) << c.open.size();
    EXPECT_EQ(f.model, c.after.model);
    EXPECT_EQ(f.hint, c.after.hint);
  }
}

TEST(IsRefused, ByCodeNotText) {
  EXPECT_TRUE(is_refused(std::make_error_code(std::errc::connection_refused)));
  EXPECT_TRUE(is_refused(boost::system::error_code(asio::error::connection_refused)));
  EXPECT_TRUE(is_refused(std::error_code(61, std::system_category())));
  EXPECT_TRUE(is_refused(std::error_code(10061, std::system_category())));
  EXPECT_FALSE(is_refused(std::make_error_code(std::errc::timed_out)));
  EXPECT_FALSE(is_refused(std::make_error_code(std::errc::network_unreachable)));
  EXPECT_FALSE(is_refused(std::error_code()));
}

TEST(JsonStr, PrintedForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(" a b ")", "a b"}, {"12", "12"}, {"1.5", "1.5"},     {"1000000", "1e+06"}, {"123456", "123456"},
      {"true", "true"},      {"null", ""}, {R"("<nil>")", ""}, {"0.0001", "0.0001"}, {"1234567", "1.234567e+06"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json_str(*util::parse_json(in)), want) << in;
  EXPECT_EQ(json_str(*util::parse_json(R"({"a":1})"), "b"), "");
}

TEST_F(ProbeFixture, OutcomesOpenRefusedSilent) {
  CannedServer open_server({});
  const std::uint16_t refused = closed_port();
  // A listener whose backlog is full drops further SYNs: the connect waits until its
  // time-out.
  int full = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t silent = ntohs(sa.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {  // fill the queue; connect() of a non-blocking socket returns at once
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ProbeConfig cfg;
  cfg.port_map = {{80, open_server.port()}, {443, refused}, {22, silent}};
  const auto timeout = std::chrono::milliseconds(200);
  int open = 0, closed = 0, quiet = 0, bad = 0;
  PortScan mixed, refusing, dropping;
  const std::vector<std::uint16_t> mixed_ports = {22, 443, 80}, refusing_ports = {443}, dropping_ports = {22};
  run_coroutine(io, [&]() -> Task<void> {
    open = co_await tcp_probe(kLo, open_server.port(), timeout);
    closed = co_await tcp_probe(kLo, refused, timeout);
    quiet = co_await tcp_probe(kLo, silent, timeout);
    bad = co_await tcp_probe(std::string("not an address"), 80, timeout);
    mixed = co_await probe_ports(cfg, kLo, mixed_ports, timeout);
    refusing = co_await probe_ports(cfg, kLo, refusing_ports, timeout);
    dropping = co_await probe_ports(cfg, kLo, dropping_ports, timeout);
  });
  EXPECT_EQ(open, 1);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(quiet, -1);
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(mixed.open, (std::vector<std::uint16_t>{80}));
  EXPECT_TRUE(mixed.alive);
  EXPECT_TRUE(refusing.open.empty());
  EXPECT_TRUE(refusing.alive);
  EXPECT_FALSE(dropping.alive);
  for (int fd : fillers) ::close(fd);
  ::close(full);
}

TEST_F(ProbeFixture, HostsRefusingAreRecordedSilentOnesAreNot) {
  const std::uint16_t refused = closed_port();
  ProbeConfig cfg;
  cfg.first_ports = {80};
  cfg.second_ports = {};
  cfg.third_ports = {};
  cfg.port_map = {{80, refused}};
  std::mutex mu;
  std::vector<HostFindings> seen;
  SweepSink sink{[](const std::string&) { return false; },
                 [&](const HostFindings& f) {
                   std::lock_guard lk(mu);
                   seen.push_back(f);
                 }};
  std::vector<std::string> silent;
  const std::vector<std::string> hosts = {kLo, "10.255.255.1"};
  run_coroutine(io, [&]() -> Task<void> {
    // 127.0.0.1 refuses; 10.255.255.1 is unreachable here (no route in the test's namespace).
    silent = co_await run_probe(cfg, sink, hosts, Pass::first, 96);
  });
  EXPECT_EQ(silent, (std::vector<std::string>{"10.255.255.1"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ip, "127.0.0.1");
  EXPECT_TRUE(seen[0].open.empty());
}

const ProbeConfig with_ports(std::uint16_t real, std::map<std::uint16_t, std::uint16_t> extra = {}) {
  ProbeConfig cfg;
  for (std::uint16_t p : {80, 443, 51443, 8001, 8002, 8008, 1925, 1926, 3000, 3001, 8123, 8080, 8443}) {
    cfg.port_map[p] = real;
  }
  for (auto& [k, v] : extra) cfg.port_map[k] = v;
  cfg.shelly_model = [](std::string_view code) {
    return code == "SHSW-25" ? std::string("Shelly 2.5") : std::string();
  };
  return cfg;
}

TEST_F(ProbeFixture, FingerprintsFromCannedAnswers) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> open;
    std::map<std::string, Canned> routes;
    FpVerdict want;
  };
  const Case cases[] = {
      {"Shelly generation 2",
       {80},
       {{"/shelly", json_answer(R"({"gen":2,"app":"Plus1PM","name":null})")},
        {"/rpc/Shelly.GetDeviceInfo", json_answer(R"({"name":"Boiler"})")}},
       {"Shelly", "Shelly Plus1PM", "Boiler", "iot"}},
      {"Shelly generation 1 without a settings name",
       {80},
       {{"/shelly", json_answer(R"({"type":"SHSW-25","mac":"AABB"})")}, {"/settings", json_answer(R"({"name":""})")}},
       {"Shelly", "Shelly 2.5", "Shelly 2.5", "iot"}},
      {"Shelly of an unknown type",
       {80},
       {{"/shelly", json_answer(R"({"type":"SHXX-9","mac":"AABB"})")}},
       {"Shelly", "Shelly SHXX-9", "Shelly SHXX-9", "iot"}},
      {"Tasmota named from its topic",
       {80},
       {{"/cm",
         json_answer(R"({"Status":{"DeviceName":"Tasmota","FriendlyName":["Tasmota"],"Topic":"tasmota_A1B2C3"}})")}},
       {"Tasmota", "Tasmota", "Tasmota A1B2C3", "iot"}},
      {"Tasmota named Sonoff",
       {80},
       {{"/cm", json_answer(R"({"Status":{"DeviceName":"","FriendlyName":["Sonoff Basic"],"Topic":"x"}})")}},
       {"Sonoff", "Tasmota", "Sonoff Basic", "iot"}},
      {"Hue bridge",
       {80},
       {{"/api/config", json_answer(R"({"bridgeid":"001788FFFE","name":"Hue Bridge"})")}},
       {"Hue", "Philips Hue Bridge", "Hue Bridge", "iot"}},
      {"air conditioner",
       {51443},
       {{"/beaver/command", json_answer(R"({"contents":{"airconId":"abc"}})")}},
       mhi_verdict()},
      {"air conditioner answering something else",
       {51443},
       {{"/beaver/command", json_answer(R"({"contents":{"airconId":null}})")}},
       {}},
      {"Samsung TV",
       {8001},
       {{"/api/v2/", json_answer(R"({"device":{"modelName":"QE55","name":"[TV] Living"},"name":"x"})")}},
       {"Samsung", "QE55", "[TV] Living", "tv"}},
      {"Cast",
       {8008},
       {{"/setup/eureka_info", json_answer(R"({"name":"Kitchen"})")}},
       {"Google Cast", "Chromecast", "Kitchen", "tv"}},
      {"Philips TV",
       {1925},
       {{"/6/system", json_answer(R"({"model":"55PUS"})")}},
       {"Philips", "55PUS", "Philips TV", "tv"}},
      {"LG by its Server header",
       {3000},
       {{"/", canned_answer(200, "hello", "Server: WebOS/4.0\r\n")}},
       {"LG", "webOS TV", "LG TV", "tv"}},
      {"LG by port 3001", {3000, 3001}, {{"/", canned_answer(404, "")}}, {"LG", "webOS TV", "LG TV", "tv"}},
      {"no fingerprint", {80}, {{"/shelly", json_answer("[1]")}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server(c.routes);
    const ProbeConfig cfg = with_ports(server.port());
    FpVerdict v;
    run_coroutine(io, [&]() -> Task<void> { v = co_await fingerprint(cfg, kLo, c.open); });
    EXPECT_EQ(v, c.want);
  }
}

TEST_F(ProbeFixture, LgWithoutAnAnswerOnPort3000) {
  ProbeConfig cfg = with_ports(closed_port());
  FpVerdict v;
  v.brand = "unset";
  const std::vector<std::uint16_t> lg_ports = {3000, 3001};
  run_coroutine(io, [&]() -> Task<void> { v = co_await fingerprint(cfg, kLo, lg_ports); });
  EXPECT_TRUE(v.brand.empty());
}

TEST_F(ProbeFixture, WebPages) {
  struct Case {
    const char* what;
    Canned root;
    bool page;
  };
  const Case cases[] = {
      {"401", canned_answer(401, "no"), true},
      {"redirect", canned_answer(302, "", "Location: /login\r\n"), true},
      {"html type", canned_answer(200, "x", "Content-Type: text/HTML\r\n"), true},
      {"doctype", canned_answer(200, "<!DOCTYPE html>"), true},
      {"json", json_answer(R"({"html":false})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer page({{"/", c.root}});
    CannedServer other({{"/", canned_answer(200, "<html>")}});
    // 80 comes before 8080 in the candidate order; 8123 is not open.
    ProbeConfig cfg = with_ports(page.port(), {{8080, other.port()}, {8123, other.port()}});
    WebPage w;
    const std::vector<std::uint16_t> open = {8080, 80};
    run_coroutine(io, [&]() -> Task<void> { w = co_await find_web_page(cfg, kLo, open); });
    EXPECT_EQ(w, (WebPage{c.page ? std::uint16_t{80} : std::uint16_t{8080}, false}));
  }
  ProbeConfig none = with_ports(closed_port());
  WebPage w{1, true};
  const std::vector<std::uint16_t> open = {80, 22};
  run_coroutine(io, [&]() -> Task<void> { w = co_await find_web_page(none, kLo, open); });
  EXPECT_EQ(w, WebPage{});
}

TEST(MhiRequest, BodyAndHit) {
  EXPECT_EQ(
      mhi_request_body(1700000000),
      R"({"apiVer":"1.0","command":"getDeviceInfo","deviceId":"kitebarrow","operatorId":"kitebarrow","timestamp":1700000000})");
  EXPECT_TRUE(mhi_hit(R"({"contents":{"airconId":0}})"));
  EXPECT_FALSE(mhi_hit(R"({"contents":{}})"));
  EXPECT_FALSE(mhi_hit(R"({"contents":"airconId"})"));
  EXPECT_FALSE(mhi_hit("not json"));
}

TEST_F(ProbeFixture, ScanClientLeavesRedirectsProxiesAndEndsCappedOrLate) {
  CannedServer server({{"/moved", canned_answer(302, "", "Location: /elsewhere\r\n")},
                       {"/big", canned_answer(200, std::string(100000, 'b'))},
                       {"/slow", Canned{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial", Serve::slow}},
                       {"/endless", Canned{"HTTP/1.1 200 OK\r\n\r\n", Serve::endless}},
                       {"/elsewhere", canned_answer(200, "followed")}});
  CannedServer proxy({{"/", canned_answer(200, "proxied")}});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ScanClient quick(std::chrono::milliseconds(300));
  // An endless body ends at the cap, however slowly it comes.
  ScanClient patient(std::chrono::seconds(60));
  HttpAnswer moved, big, slow, endless, bad;
  run_coroutine(io, [&]() -> Task<void> {
    moved = co_await http_get_body(scan_client(), base + "/moved", kScanHttpTimeout);
    big = co_await http_get_body(scan_client(), base + "/big", kScanHttpTimeout);
    slow = co_await http_get_body(quick, base + "/slow", kScanHttpTimeout);
    endless = co_await http_get_body(patient, base + "/endless", std::chrono::seconds(60));
    bad = co_await http_get_body(scan_client(), std::string("ftp://127.0.0.1/"), kScanHttpTimeout);
  });
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/elsewhere");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), kScanBodyCap);
  EXPECT_EQ(slow.status, 200);  // ended by the short deadline, with what had come
  EXPECT_EQ(slow.body, "partial");
  EXPECT_EQ(endless.body.size(), kScanBodyCap);
  EXPECT_EQ(bad.status, 0);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.connections(), 4);  // one each, the redirect not followed
  EXPECT_NE(server.last_request().find("Connection: close"), std::string::npos);
}

TEST_F(ProbeFixture, ScanClientSendsItsRequestsByteForByte) {
  CannedServer server({{"/p", canned_answer(200, "ok")}});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    HttpRequest rq;
    std::string sent;  // no "User-Agent", "Connection: close", a body's length
  };
  const Case cases[] = {
      {"GET",
       {"GET", "http://" + host + "/p?q=1", "", ""},
       "GET /p?q=1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"},
      {"POST without body",
       {"POST", "http://" + host + "/p", "", ""},
       "POST /p HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"POST with type and body",
       {"POST", "http://" + host + "/p", "application/json", "{}"},
       "POST /p HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a;
    run_coroutine(io, [&]() -> Task<void> { a = co_await scan_client().send(c.rq, kScanBodyCap, kScanHttpTimeout); });
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    EXPECT_EQ(server.last_request(), c.sent);
  }
}

TEST_F(ProbeFixture, SecondLookFindsTheAirConditioner) {
  CannedServer adapter({{"/beaver/command", json_answer(R"({"contents":{"airconId":"x1"}})")}});
  ProbeConfig cfg = with_ports(adapter.port());
  std::vector<std::string> candidates = {kLo, "10.255.255.1"};  // the second is unreachable
  std::mutex mu;
  std::map<std::string, FpVerdict> applied;
  std::function<void(const std::string&, const FpVerdict&)> apply = [&](const std::string& ip, const FpVerdict& v) {
    std::lock_guard lk(mu);
    applied[ip] = v;
  };
  run_coroutine(io, [&]() -> Task<void> { co_await mhi_second_look(cfg, candidates, apply); });
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[kLo], mhi_verdict());
  EXPECT_NE(adapter.last_request().find(R"("command":"getDeviceInfo")"), std::string::npos);
}

}  // namespace
}  // namespace kb::lan
