#include "internal/node/pairing/advert.hpp"

#include <gtest/gtest.h>

#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/private_netns.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::node {
namespace {

using p2p::mdns::Interface;

Interface iface(std::string name, std::vector<std::string> addrs, bool up = true, bool multicast = true,
                bool loopback = false) {
  Interface i;
  i.name = std::move(name);
  i.index = 1;
  i.up = up;
  i.multicast = multicast;
  i.loopback = loopback;
  for (const auto& a : addrs) i.addrs.push_back(asio::ip::make_address(a));
  return i;
}

std::vector<std::string> names(const std::vector<Interface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

TEST(LanIfaces, Table) {
  const std::vector<Interface> all{
      iface("lo", {"127.0.0.1"}, true, true, true),
      iface("eth0", {"fe80::1", "192.168.1.2"}),
      iface("docker0", {"172.17.0.1"}),
      iface("br-4f2a", {"172.18.0.1"}),
      iface("vEthernet (WSL)", {"172.20.0.1"}),
      iface("VirtualBox Host-Only", {"192.168.56.1"}),
      iface("VMware Network Adapter", {"192.168.57.1"}),
      iface("wlan0", {"8.8.8.8", "2001:db8::1"}),
      iface("eth1", {"::ffff:10.0.0.5"}),
      iface("eth2", {"10.0.0.6"}, false),
      iface("eth3", {"10.0.0.7"}, true, false),
      iface("eth4", {"172.15.255.1"}),
      iface("eth5", {"172.31.255.1"}),
      iface("eth6", {"192.169.0.1"}),
  };
  EXPECT_EQ(names(pick_lan_ifaces(all)), (std::vector<std::string>{"eth0", "eth1", "eth5"}));
  EXPECT_EQ(names(advert_ifaces(all)), (std::vector<std::string>{"eth0", "eth1", "eth5"}));
  // None qualifies: every interface that is up and multicast-capable, loopback included.
  const std::vector<Interface> none{iface("lo", {"127.0.0.1"}, true, true, true), iface("wlan0", {"8.8.8.8"}),
                                    iface("eth2", {"10.0.0.6"}, false), iface("eth3", {"10.0.0.7"}, true, false)};
  EXPECT_EQ(names(advert_ifaces(none)), (std::vector<std::string>{"lo", "wlan0"}));
}

TEST(AdvertInfo, InstanceAndTxt) {
  const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  auto info = advert_info(id, "  Olohuone\tPC ", 4001);
  EXPECT_EQ(info.instance, "Fernhold-eQAJU5SA");
  EXPECT_EQ(info.service, "_fernhold._udp");
  EXPECT_EQ(info.domain, "local.");
  EXPECT_EQ(info.port, 4001);
  EXPECT_EQ(info.txt, (std::vector<std::string>{"v=1", "id=" + id, "role=host", "name=Olohuone PC", "pair=1"}));

  const struct {
    std::string name, want;
  } rows[] = {
      {std::string(50, 'n'), std::string(40, 'n')},
      {std::string(40, 'n'), std::string(40, 'n')},
      {"", "device"},
      {[] {
         std::string s;
         for (int i = 0; i < 45; ++i) s += "\u00e4";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\u00e4";
         return s;
       }()},
  };
  for (const auto& row : rows) EXPECT_EQ(advert_info(id, row.name, 1).txt[3], "name=" + row.want) << row.name;
}

template <class F>
void in_netns(F fn) {
  std::string why;
  if (!util::testing::run_in_private_netns(std::move(fn), why)) KB_SKIP_OR_FAIL(why);
}

TEST(Advert, RegistersWhileRunningAndSaysGoodbye) {
  in_netns([] {
    asio::io_context ioc;
    std::vector<EventLine> events;
    bool running = false;
    Advert::Hooks hooks;
    hooks.running = [&] { return running; };
    hooks.emit = [&](const Event& e) { events.push_back(describe(e)); };
    hooks.responder = {std::chrono::milliseconds(20), std::chrono::milliseconds(50), 2};
    Advert advert(ioc.get_executor(), hooks);
    const std::string id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

    advert.start_advert(id, "Home PC", 4001);  // no server host: nothing
    EXPECT_FALSE(advert.advertising());
    EXPECT_TRUE(events.empty());

    running = true;
    advert.start_advert(id, "Home PC", 4001);
    ASSERT_TRUE(advert.advertising());
    advert.start_advert(id, "Home PC", 4001);  // already running: nothing more
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "info");
    EXPECT_EQ(events[0].text, "[MDNS] advertising _fernhold._udp on port 4001 while pairing is open");

    const auto service = *p2p::mdns::Name::parse("_fernhold._udp.local.");
    std::vector<p2p::mdns::ServiceEntry> seen;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          auto all = p2p::mdns::list_interfaces();
          auto b = p2p::mdns::Browser::open(ioc.get_executor(), advert_ifaces(*all));
          EXPECT_TRUE(b);
          if (!b) co_return;
          std::vector<p2p::mdns::Message> heard;
          const auto deadline = Clock::now() + util::testing::kHangGuard;
          for (;;) {
            auto p = co_await (*b)->receive(deadline);
            if (!p) break;
            heard.push_back(std::move(p->message));
            seen = p2p::mdns::collect_services(heard, service);
            if (!seen.empty() && !seen[0].txt.empty() && !seen[0].goodbye && advert.advertising()) {
              advert.stop_advert();  // now wait for the goodbye
            }
            if (!seen.empty() && seen[0].goodbye) break;
          }
          (*b)->close();
        },
        asio::detached);
    ioc.run();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].instance, "Fernhold-eQAJU5SA");
    EXPECT_EQ(seen[0].port, 4001);
    EXPECT_EQ(seen[0].txt, (std::vector<std::string>{"v=1", "id=" + id, "role=host", "name=Home PC", "pair=1"}));
    EXPECT_TRUE(seen[0].goodbye);
    EXPECT_FALSE(advert.advertising());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "[MDNS] advertising stopped");
    advert.stop_advert();  // nothing runs: silent
    EXPECT_EQ(events.size(), 2u);
  });
}

TEST(Advert, FailureIsReportedAndNothingRuns) {
  in_netns([] {
    asio::io_context ioc;
    std::vector<EventLine> events;
    Advert::Hooks hooks;
    hooks.running = [] { return true; };
    hooks.emit = [&](const Event& e) { events.push_back(describe(e)); };
    hooks.interfaces = []() -> Result<std::vector<Interface>> { return std::vector<Interface>{}; };
    Advert advert(ioc.get_executor(), hooks);
    advert.start_advert("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", "PC", 4001);
    EXPECT_FALSE(advert.advertising());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "warn");
    EXPECT_TRUE(events[0].text.starts_with("[MDNS] advertising failed: ")) << events[0].text;
    advert.stop_advert();
    EXPECT_EQ(events.size(), 1u);
  });
}

}  // namespace
}  // namespace kb::node
