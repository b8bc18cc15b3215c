#include "internal/p2p/portmap/portmap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "internal/p2p/testing/netns.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using netns_testing::NetNs;

// ---- the candidate logic, on a recording gateway -------------------------------------------

struct ScriptedGateway : PortGateway {
  std::string kind_name = "upnp";
  std::set<std::pair<PortProto, uint16_t>> refused;
  int shift = 0;  // grants the asked port plus this
  std::vector<std::string> asked;

  std::string kind() const override { return kind_name; }
  Result<std::string> external_address() override { return std::string("81.2.69.160"); }
  Result<PortMapping> map(PortProto proto, uint16_t in, uint16_t ext, std::chrono::seconds lease) override {
    asked.push_back(fmt::format("{} {}", proto == PortProto::Tcp ? "tcp" : "udp", ext));
    if (refused.count({proto, ext})) return fail("refused");
    return PortMapping{proto, in, static_cast<uint16_t>(ext + shift), lease};
  }
  Result<void> unmap(PortProto, uint16_t, uint16_t) override { return {}; }
};

TEST(PortMapStable, CandidatesAndRefusals) {
  struct Case {
    const char* name;
    std::string kind;
    uint16_t listen, preferred;
    std::set<std::pair<PortProto, uint16_t>> refused;
    int shift;
    std::vector<std::string> asked;
    uint16_t want_port;  // 0: every candidate refused
  };
  const std::vector<Case> cases = {
      {"no saved port: only the listen port", "upnp", 4001, 0, {}, 0, {"tcp 4001", "udp 4001"}, 4001},
      {"saved port equal to the listen port is asked once", "upnp", 4001, 4001, {}, 0, {"tcp 4001", "udp 4001"}, 4001},
      {"saved port first", "natpmp", 4001, 5123, {}, 0, {"tcp 5123", "udp 5123"}, 5123},
      {"UDP refused on the saved port: UPnP asks both, then the listen port",
       "upnp",
       4001,
       5123,
       {{PortProto::Udp, 5123}},
       0,
       {"tcp 5123", "udp 5123", "tcp 4001", "udp 4001"},
       4001},
      {"TCP refused: NAT-PMP gives the candidate up at once",
       "natpmp",
       4001,
       5123,
       {{PortProto::Tcp, 5123}},
       0,
       {"tcp 5123", "tcp 4001", "udp 4001"},
       4001},
      {"a gateway granting other ports refuses every candidate",
       "natpmp",
       4001,
       5123,
       {},
       1,
       {"tcp 5123", "tcp 4001"},
       0},
      {"everything refused",
       "upnp",
       4001,
       0,
       {{PortProto::Tcp, 4001}, {PortProto::Udp, 4001}},
       0,
       {"tcp 4001", "udp 4001"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway gw;
    gw.kind_name = c.kind;
    gw.refused = c.refused;
    gw.shift = c.shift;
    auto r = map_stable(gw, c.listen, c.preferred);
    EXPECT_EQ(gw.asked, c.asked);
    if (c.want_port == 0) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrNoGateway));
      EXPECT_EQ(r.error().message(), "no UPnP internet gateway found or mapping refused");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->external_port, c.want_port);
      EXPECT_EQ(r->external_ip, "81.2.69.160");
    }
  }
}

TEST(PortMapStable, MappedAddresses) {
  auto texts = [](const std::vector<Multiaddr>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.to_string());
    return out;
  };
  EXPECT_EQ(texts(mapped_addrs("81.2.69.160", 4001)),
            (std::vector<std::string>{"/ip4/81.2.69.160/tcp/4001", "/ip4/81.2.69.160/udp/4001/quic-v1"}));
  EXPECT_TRUE(mapped_addrs("", 4001).empty());
  EXPECT_TRUE(mapped_addrs("2001:db8::1", 4001).empty());
}

// ---- a fake home router in a namespace of its own --------------------------------------------
//
// lan (10.0.0.2, default route via the router) <-veth-> gw (10.0.0.1): a NAT-PMP responder on
// UDP 5351, and an Internet Gateway Device (SSDP on 239.255.255.250:1900, its description
// and SOAP control over HTTP on port 49000).

constexpr const char* kGwIp = "10.0.0.1";
constexpr const char* kLanIp = "10.0.0.2";

struct RouterState {
  std::mutex mu;
  std::string external_ip = "81.2.69.160";
  int upnp_version = 2;  // 0: no IGD answers
  bool natpmp_silent = false;
  int natpmp_shift = 0;
  std::set<std::pair<std::string, int>> refused;                // ("TCP"|"UDP", external port)
  std::map<std::pair<std::string, int>, std::string> mappings;  // -> "client:port lease desc"
  std::vector<std::string> log;

  void note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
};

std::string tag_value(const std::string& body, const std::string& tag) {
  auto open = body.find("<" + tag + ">");
  if (open == std::string::npos) return "";
  open += tag.size() + 2;
  auto close = body.find("</" + tag + ">", open);
  return close == std::string::npos ? "" : body.substr(open, close - open);
}

std::string header_value(const std::string& head, std::string name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  auto at = lower.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  auto end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

class FakeRouter {
 public:
  explicit FakeRouter(NetNs& ns) : ns_(ns) {
    // The sockets are bound before the constructor returns, so a client's first
    // request never arrives ahead of them.
    ns_.call([this] {
      asio::ip::udp::socket pmp(ns_.executor(), {asio::ip::make_address(kGwIp), 5351});
      asio::ip::udp::socket search(ns_.executor(), asio::ip::udp::v4());
      search.set_option(asio::socket_base::reuse_address(true));
      search.bind({asio::ip::address_v4::any(), 1900});
      search.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"),
                                                        asio::ip::make_address_v4(kGwIp)));
      asio::ip::tcp::acceptor web(ns_.executor(), {asio::ip::make_address(kGwIp), 49000});
      asio::co_spawn(ns_.executor(), natpmp(std::move(pmp)), asio::detached);
      asio::co_spawn(ns_.executor(), ssdp(std::move(search)), asio::detached);
      asio::co_spawn(ns_.executor(), http(std::move(web)), asio::detached);
      return 0;
    });
  }
  RouterState state;

 private:
  std::string service() {
    std::lock_guard lk(state.mu);
    return fmt::format("urn:schemas-upnp-org:service:WANIPConnection:{}", state.upnp_version);
  }

  Task<void> natpmp(asio::ip::udp::socket s) {
    std::array<uint8_t, 64> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec) co_return;
      if (n < 2 || buf[0] != 0) continue;
      std::vector<uint8_t> out;
      auto u16 = [&](uint32_t v) { out.push_back(uint8_t(v >> 8)), out.push_back(uint8_t(v)); };
      auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v & 0xffff); };
      std::lock_guard lk(state.mu);
      uint8_t op = buf[1];
      if (op == 0) {
        state.log.push_back("natpmp address");
        if (state.natpmp_silent) continue;
        out = {0, 128};
        u16(0);
        u32(1000);
        auto ip = asio::ip::make_address_v4(state.external_ip).to_bytes();
        out.insert(out.end(), ip.begin(), ip.end());
      } else if ((op == 1 || op == 2) && n >= 12) {
        uint16_t priv = uint16_t(buf[4] << 8 | buf[5]), pub = uint16_t(buf[6] << 8 | buf[7]);
        uint32_t life = uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
        std::string proto = op == 2 ? "TCP" : "UDP";
        state.log.push_back(fmt::format("natpmp map {} {}->{} {}", proto, pub, priv, life));
        if (state.natpmp_silent) continue;
        bool refuse = state.refused.count({proto, pub}) > 0;
        uint16_t granted = life == 0 ? 0 : uint16_t(pub + state.natpmp_shift);
        if (!refuse && life > 0)
          state.mappings[{proto, granted}] = fmt::format("{}:{} {}", from.address().to_string(), priv, life);
        if (!refuse && life == 0) std::erase_if(state.mappings, [&](const auto& m) { return m.first.first == proto; });
        out = {0, uint8_t(128 + op)};
        u16(refuse ? 2 : 0);  // 2: not authorized
        u32(1000);
        u16(priv);
        u16(refuse ? 0 : granted);
        u32(refuse ? 0 : life);
      } else {
        continue;
      }
      s.send_to(asio::buffer(out), from);
    }
  }

  Task<void> ssdp(asio::ip::udp::socket s) {
    std::array<char, 2048> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec) co_return;
      std::string req(buf.data(), n);
      if (req.rfind("M-SEARCH", 0) != 0) continue;
      std::string st = header_value(req, "ST");
      state.note("ssdp " + st);
      if (st != service()) continue;
      std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {}\r\nUSN: uuid:fake-igd::{}\r\nEXT:\r\n"
          "SERVER: Linux UPnP/1.1 FakeIGD/1.0\r\nLOCATION: http://{}:49000/desc.xml\r\n\r\n",
          st, st, kGwIp);
      s.send_to(asio::buffer(answer), from);
    }
  }

  Task<void> http(asio::ip::tcp::acceptor a) {
    for (;;) {
      auto [ec, sock] = co_await a.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(ns_.executor(), serve(std::move(sock)), asio::detached);
    }
  }

  Task<void> serve(asio::ip::tcp::socket s) {
    std::string data;
    std::array<char, 4096> buf;
    size_t head_end = std::string::npos;
    for (;;) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto len = header_value(data.substr(0, head_end + 2), "Content-Length");
        if (data.size() >= head_end + 4 + (len.empty() ? 0 : std::stoul(len))) break;
      }
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      data.append(buf.data(), n);
    }
    std::string head = data.substr(0, head_end + 2), body = data.substr(head_end + 4);
    auto [status, reply] = route(head, body);
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        status, reply.size(), reply);
    co_await asio::async_write(s, asio::buffer(out), use_tuple);
    boost::system::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  std::pair<std::string, std::string> route(const std::string& head, const std::string& body) {
    const std::string svc = service();
    int v = svc.back() - '0';
    if (head.rfind("GET /desc.xml", 0) == 0) {
      return {"200 OK", fmt::format(
                            R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:{0}</deviceType><friendlyName>Fake router</friendlyName><UDN>uuid:fake-igd</UDN>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:{0}</deviceType><UDN>uuid:fake-wan</UDN>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/cif</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/cif.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:{0}</deviceType><UDN>uuid:fake-conn</UDN>
<serviceList><service><serviceType>{1}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/ip.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>)",
                            v, svc)};
    }
    std::string action = header_value(head, "SOAPAction");
    std::erase(action, '"');
    action = action.substr(action.find('#') + 1);
    auto ok = [&](const std::string& inner) {
      return std::pair<std::string, std::string>{"200 OK", fmt::format(R"(<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:{0}Response xmlns:u="{1}">{2}</u:{0}Response></s:Body></s:Envelope>)",
                                                                       action, svc, inner)};
    };
    auto error = [&](int code, const char* text) {
      return std::pair<std::string, std::string>{"500 Internal Server Error", fmt::format(R"(<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{}</errorCode><errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>)",
                                                                                          code, text)};
    };
    std::lock_guard lk(state.mu);
    if (action == "GetStatusInfo") {
      return ok(
          "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</"
          "NewLastConnectionError><NewUptime>100</NewUptime>");
    }
    if (action == "GetExternalIPAddress") {
      state.log.push_back("upnp address");
      return ok("<NewExternalIPAddress>" + state.external_ip + "</NewExternalIPAddress>");
    }
    if (action == "AddPortMapping") {
      std::string proto = tag_value(body, "NewProtocol");
      int ext = std::atoi(tag_value(body, "NewExternalPort").c_str());
      std::string what =
          fmt::format("{}:{} {} {}", tag_value(body, "NewInternalClient"), tag_value(body, "NewInternalPort"),
                      tag_value(body, "NewLeaseDuration"), tag_value(body, "NewPortMappingDescription"));
      state.log.push_back(fmt::format("upnp map {} {}->{}", proto, ext, what));
      if (state.refused.count({proto, ext})) return error(718, "ConflictInMappingEntry");
      state.mappings[{proto, ext}] = what;
      return ok("");
    }
    if (action == "DeletePortMapping") {
      std::string proto = tag_value(body, "NewProtocol");
      int ext = std::atoi(tag_value(body, "NewExternalPort").c_str());
      state.log.push_back(fmt::format("upnp unmap {} {}", proto, ext));
      if (state.mappings.erase({proto, ext}) == 0) return error(714, "NoSuchEntryInArray");
      return ok("");
    }
    return error(401, "Invalid Action");
  }

  NetNs& ns_;
};

class PortMapNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_testing::unavailable(); !why.empty()) KB_SKIP_OR_FAIL(why);
    lan_ = std::make_unique<NetNs>("lan");
    gw_ = std::make_unique<NetNs>("gw");
    ASSERT_EQ(lan_->error(), "");
    ASSERT_EQ(gw_->error(), "");
    ASSERT_TRUE(netns_testing::link(*lan_, "eth0", "10.0.0.2/24", *gw_, "lan0", "10.0.0.1/24"));
    ASSERT_TRUE(netns_testing::default_route(*lan_, kGwIp));
    router_ = std::make_unique<FakeRouter>(*gw_);
  }
  void TearDown() override {
    lan_.reset();
    gw_.reset();  // ends the router's coroutines before the router goes
    router_.reset();
  }

  // The clients block: they run on the LAN namespace's thread.
  template <class F>
  auto on_lan(F fn) {
    return lan_->call(std::move(fn));
  }
  std::vector<std::string> router_log() {
    std::lock_guard lk(router_->state.mu);
    auto out = router_->state.log;
    std::erase_if(out, [](const std::string& s) { return s.rfind("ssdp", 0) == 0; });
    return out;
  }
  static UpnpOptions fast_upnp() {
    UpnpOptions o;
    o.search_wait = 300ms;
    o.discover_timeout = 2s;
    return o;
  }

  std::unique_ptr<NetNs> lan_, gw_;
  std::unique_ptr<FakeRouter> router_;
};

TEST_F(PortMapNetwork, LocalAddressAndGatewayOfTheNamespace) {
  EXPECT_EQ(on_lan([] { return default_gateway_ipv4(); }), std::optional<std::string>(kGwIp));
  EXPECT_EQ(on_lan([] { return local_ipv4_for("81.2.69.160:80"); }), kLanIp);
  EXPECT_EQ(on_lan([] { return local_ipv4_for("not an address"); }), "");
  // The router's own namespace has no default route.
  EXPECT_EQ(gw_->call([] { return default_gateway_ipv4(); }), std::nullopt);
}

TEST_F(PortMapNetwork, UpnpMapsRenewsAndUnmapsBothProtocols) {
  for (int version : {2, 1}) {
    SCOPED_TRACE(version);
    {
      std::lock_guard lk(router_->state.mu);
      router_->state.upnp_version = version;
      router_->state.log.clear();
      router_->state.mappings.clear();
    }
    auto r = on_lan([this]() -> Result<StableMapping> {
      auto gw = discover_upnp(fast_upnp());
      if (!gw) return std::unexpected(gw.error());
      {
        std::lock_guard lk(router_->state.mu);
        router_->state.log.clear();  // the search's own checks
      }
      auto first = map_stable(**gw, 4001, 0);
      if (!first) return first;
      // A renewal asks for the same mapping again.
      auto again = map_stable(**gw, 4001, first->external_port);
      if (!again) return again;
      if (auto u = (*gw)->unmap(PortProto::Udp, 4001, 4001); !u) return std::unexpected(u.error());
      return again;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->external_port, 4001);
    EXPECT_EQ(r->external_ip, "81.2.69.160");
    EXPECT_EQ(router_log(),
              (std::vector<std::string>{"upnp address", "upnp map TCP 4001->10.0.0.2:4001 3600 Kitebarrow",
                                        "upnp map UDP 4001->10.0.0.2:4001 3600 Kitebarrow", "upnp address",
                                        "upnp map TCP 4001->10.0.0.2:4001 3600 Kitebarrow",
                                        "upnp map UDP 4001->10.0.0.2:4001 3600 Kitebarrow", "upnp unmap UDP 4001"}));
    std::lock_guard lk(router_->state.mu);
    EXPECT_EQ(router_->state.mappings.size(), 1u);
    EXPECT_TRUE(router_->state.mappings.count({"TCP", 4001}));
  }
}

TEST_F(PortMapNetwork, UpnpRefusalsAndMissingGateway) {
  {
    std::lock_guard lk(router_->state.mu);
    router_->state.refused = {{"UDP", 5123}};
  }
  auto moved = on_lan([]() -> Result<StableMapping> {
    auto gw = discover_upnp(fast_upnp());
    if (!gw) return std::unexpected(gw.error());
    return map_stable(**gw, 4001, 5123);
  });
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->external_port, 4001);
  {
    std::lock_guard lk(router_->state.mu);
    // The TCP mapping of the refused candidate stays on the router.
    EXPECT_TRUE(router_->state.mappings.count({"TCP", 5123}));
    router_->state.refused = {{"TCP", 4001}};
  }
  auto refused = on_lan([]() -> Result<StableMapping> {
    auto gw = discover_upnp(fast_upnp());
    if (!gw) return std::unexpected(gw.error());
    return map_stable(**gw, 4001, 0);
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrNoGateway));
  {
    std::lock_guard lk(router_->state.mu);
    router_->state.upnp_version = 0;  // answers no search
    router_->state.log.clear();
  }
  auto none = on_lan([] { return discover_upnp(fast_upnp()); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no UPnP internet gateway found or mapping refused");
  // One search for each kind of gateway, and no more: nothing keeps asking until some
  // time runs out.
  std::lock_guard lk(router_->state.mu);
  EXPECT_EQ(router_->state.log, (std::vector<std::string>{"ssdp urn:schemas-upnp-org:service:WANIPConnection:2",
                                                          "ssdp urn:schemas-upnp-org:service:WANIPConnection:1"}));
}

TEST_F(PortMapNetwork, NatpmpMapsAndGivesUpOtherPorts) {
  auto r = on_lan([]() -> Result<StableMapping> {
    auto gw = open_natpmp();  // finds the default gateway itself
    if (!gw) return std::unexpected(gw.error());
    auto m = map_stable(**gw, 4001, 0);
    if (!m) return m;
    if (auto u = (*gw)->unmap(PortProto::Tcp, 4001, m->external_port); !u) return std::unexpected(u.error());
    return m;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->external_port, 4001);
  EXPECT_EQ(r->external_ip, "81.2.69.160");
  EXPECT_EQ(router_log(), (std::vector<std::string>{"natpmp address", "natpmp map TCP 4001->4001 3600",
                                                    "natpmp map UDP 4001->4001 3600", "natpmp map TCP 0->4001 0"}));
  {
    std::lock_guard lk(router_->state.mu);
    EXPECT_EQ(router_->state.mappings.size(), 1u);
    EXPECT_TRUE(router_->state.mappings.count({"UDP", 4001}));
    router_->state.natpmp_shift = 7;
  }
  auto shifted = on_lan([]() -> Result<StableMapping> {
    auto gw = open_natpmp({kGwIp});
    if (!gw) return std::unexpected(gw.error());
    return map_stable(**gw, 4001, 5123);
  });
  ASSERT_FALSE(shifted);
  EXPECT_TRUE(shifted.error().is(ErrNoGateway));
}

TEST_F(PortMapNetwork, NatpmpSilentOrAbsentGatewayFailsInTime) {
  {
    std::lock_guard lk(router_->state.mu);
    router_->state.natpmp_silent = true;
  }
  NatpmpOptions o;
  o.request_timeout = 600ms;
  auto t0 = std::chrono::steady_clock::now();
  auto silent = on_lan([o]() -> Result<std::string> {
    auto gw = open_natpmp(o);
    if (!gw) return std::unexpected(gw.error());
    return (*gw)->external_address();
  });
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "natpmp: external address: no answer from the gateway within 600 ms");
  EXPECT_GE(took, 500ms);
  // The library asks again after 250 ms, 750 ms, 1750 ms and so on, nine times in two
  // minutes, unless our deadline stops it: a request and its first retry fall within
  // 600 ms, and one more may go out as the wait ends late.
  EXPECT_LE(router_log().size(), 3u);
  // Nobody on the port at all: the ICMP answer ends the request early.
  o.gateway = kLanIp;  // ourselves: nothing listens on 5351
  auto absent = on_lan([o]() -> Result<std::string> {
    auto gw = open_natpmp(o);
    if (!gw) return std::unexpected(gw.error());
    return (*gw)->external_address();
  });
  ASSERT_FALSE(absent);
}

TEST_F(PortMapNetwork, HostServiceMapsListenPortsAndFollowsTheRouter) {
  auto mapped = std::make_shared<MappedAddrs>();
  HostOptions ho;
  ho.identity = PrivateKey::generate();
  ho.listen_addrs = {*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"), *Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"),
                     *Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  ho.address_factory = MappedAddrs::factory(mapped);
  auto host = on_lan([&] { return Host::create(lan_->executor(), std::move(ho)); });
  ASSERT_TRUE(host) << host.error().message();
  auto h = *host;
  std::atomic<int> updates{0};
  util::testing::Waiter changed;
  h->subscribe([&](const HostEvent& ev) {
    if (std::holds_alternative<LocalAddressesUpdated>(ev)) ++updates;
    changed.notify();
  });
  auto port_of = [&](const char* proto) {
    for (const auto& a : h->listen_addrs()) {
      auto t = a.to_string();
      if (t.rfind("/ip4/0.0.0.0/", 0) == 0 && t.find(proto) != std::string::npos)
        return t.substr(t.find(proto) + strlen(proto));
    }
    return std::string();
  };
  std::string tcp = port_of("/tcp/"), udp = port_of("/udp/");
  udp = udp.substr(0, udp.find('/'));
  NatPortMapOptions o;
  o.find_gateway = [] { return find_gateway(fast_upnp()); };
  o.renew_every = 300ms;
  auto svc = lan_->call([&] { return NatPortMap::start(h, mapped, o); });
  auto has = [&](const std::string& want) {
    auto addrs = h->addrs();
    return std::any_of(addrs.begin(), addrs.end(), [&](const Multiaddr& a) { return a.to_string() == want; });
  };
  // A new mapping shows as a change of the host's addresses; the addresses can be read
  // before the host has told its subscribers of them.
  auto wait_for = [&](const std::function<bool()>& cond) { return changed.wait_until(cond); };
  ASSERT_TRUE(wait_for([&] {
    return updates.load() >= 1 && has("/ip4/81.2.69.160/tcp/" + tcp) && has("/ip4/81.2.69.160/udp/" + udp + "/quic-v1");
  }));
  EXPECT_EQ(mapped->get().size(), 2u);  // the loopback listener is not mapped
  {
    std::lock_guard lk(router_->state.mu);
    EXPECT_EQ(router_->state.mappings.size(), 2u);
    router_->state.external_ip = "81.2.69.161";  // the router got a new address
  }
  ASSERT_TRUE(wait_for([&] { return has("/ip4/81.2.69.161/tcp/" + tcp); }));
  EXPECT_FALSE(has("/ip4/81.2.69.160/tcp/" + tcp));
  svc->stop();
  EXPECT_TRUE(mapped->get().empty());
  {
    std::lock_guard lk(router_->state.mu);
    EXPECT_TRUE(router_->state.mappings.empty());
  }
  lan_->call([&] {
    h->close();
    return 0;
  });
}

}  // namespace
}  // namespace kb::p2p
