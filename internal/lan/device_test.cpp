#include "internal/lan/device.hpp"

#include <gtest/gtest.h>

namespace kb::lan {
namespace {

TEST(DeviceJson, EmptyRecordWritesOnlyTheAlwaysKeys) {
  Device d;
  d.ip = "192.168.1.9";
  d.name = "192.168.1.9";
  d.kind = "other";
  d.names["PTR"] = "hidden";
  d.port_set = {80};
  d.server = "nginx";
  EXPECT_EQ(
      util::dump_compact(device_json(d)),
      R"({"ip":"192.168.1.9","name":"192.168.1.9","kind":"other","services":null,"shareable":false,"web_port":0})");
}

TEST(DeviceJson, FullRecordInFieldOrderWithSortedLists) {
  Device d;
  d.ip = "10.0.0.2";
  d.name = "Box";
  d.vendor = "Apple";
  d.model = "M1";
  d.kind = "tv";
  d.services = {"upnp:renderer", "_airplay._tcp"};
  d.shareable = true;
  d.peer_id = "12D3Koo";
  d.pairing = true;
  d.mac = "aa:bb:cc:dd:ee:ff";
  d.type = "tv";
  d.maker = "Apple";
  d.brand = "HomeKit";
  d.role = "router";
  d.ports = {80, 443};
  d.web_port = 443;
  d.web_tls = true;
  d.via = {"mDNS", "ARP"};
  d.source = "mDNS";
  EXPECT_EQ(util::dump_compact(device_json(d)),
            R"({"ip":"10.0.0.2","name":"Box","vendor":"Apple","model":"M1","kind":"tv",)"
            R"("services":["_airplay._tcp","upnp:renderer"],"shareable":true,"peer_id":"12D3Koo","pairing":true,)"
            R"("mac":"aa:bb:cc:dd:ee:ff","type":"tv","maker":"Apple","brand":"HomeKit","role":"router",)"
            R"("ports":[80,443],"web_port":443,"web_tls":true,"via":["ARP","mDNS"],"nameSource":"mDNS"})");
}

TEST(Collector, AddTakesOnlyPrivateAndLinkLocalAddresses) {
  const struct {
    const char* ip;
    bool taken;
  } cases[] = {
      {"10.1.2.3", true},     {"172.16.0.1", true},   {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.0.1", true},  {"192.169.0.1", false}, {"169.254.3.4", true},    {"127.0.0.1", false},
      {"8.8.8.8", false},     {"fd00::1", true},      {"fc00::2", true},        {"fe80::1", true},
      {"fec0::1", false},     {"::1", false},         {"2001:db8::1", false},   {"::ffff:192.168.1.4", true},
      {"224.0.0.251", false}, {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    Collector col;
    col.add(asio::ip::make_address(c.ip), [](Device& d) { d.name = "x"; });
    EXPECT_EQ(col.m.size(), c.taken ? 1u : 0u) << c.ip;
  }
  Collector col;
  col.add(std::nullopt, [](Device&) { ADD_FAILURE() << "absent address updated"; });
  EXPECT_TRUE(col.m.empty());
}

TEST(Collector, AddCreatesOnceAndUpdatesInPlace) {
  Collector col;
  col.add(asio::ip::make_address("::ffff:192.168.1.4"), [](Device& d) { add_via(d, "ARP"); });
  col.add(asio::ip::make_address("192.168.1.4"), [](Device& d) {
    add_via(d, "ARP");
    add_via(d, "mDNS");
    add_svc(d, "_ipp._tcp");
    add_svc(d, "_ipp._tcp");
  });
  ASSERT_EQ(col.m.size(), 1u);
  const Device& d = col.m.at("192.168.1.4");
  EXPECT_EQ(d.ip, "192.168.1.4");
  EXPECT_EQ(d.via, (std::vector<std::string>{"ARP", "mDNS"}));
  EXPECT_EQ(d.services, (std::vector<std::string>{"_ipp._tcp"}));
}

TEST(TextHelpers, Clean) {
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"  Living Room \n", 40, "Living Room"},
      {"a\tb\x01"
       "c\x7f"
       "d",
       40, "abcd"},
      {"a\xc2\x80"
       "b",
       40,
       "a\xc2\x80"
       "b"},               // C1 controls stay
      {"äöüß", 3, "äöü"},  // code points, not bytes
      {"ab\xff"
       "cd",
       40,
       "ab\xef\xbf\xbd"
       "cd"},
      {"   ", 10, ""},
      {"abcdef", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in, c.max), c.want) << c.in;
}

TEST(TextHelpers, IpLessAndOthers) {
  EXPECT_TRUE(ip_less("192.168.1.9", "192.168.1.10"));
  EXPECT_FALSE(ip_less("192.168.1.10", "192.168.1.9"));
  EXPECT_TRUE(ip_less("10.0.0.1", "fe80::1"));   // IPv4 in its 16-byte form sorts first
  EXPECT_TRUE(ip_less("192.168.1.10", "host"));  // not both addresses: as texts
  EXPECT_FALSE(ip_less("b", "a"));
  EXPECT_FALSE(ip_less("10.0.0.1", "10.0.0.1"));
  EXPECT_EQ(first_non_empty({"", "", "b", "c"}), "b");
  EXPECT_EQ(first_non_empty({"", ""}), "");
  EXPECT_EQ(norm_mac("  AA:BB:cc:DD:ee:FF\t"), "aa:bb:cc:dd:ee:ff");
}

}  // namespace
}  // namespace kb::lan
