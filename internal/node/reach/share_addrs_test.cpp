#include "internal/node/reach/share_addrs.hpp"

#include <gtest/gtest.h>

namespace kb::node {
namespace {

const std::string kShareRelay = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

std::vector<p2p::Multiaddr> addrs(const std::vector<std::string>& texts) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& t : texts) {
    auto a = p2p::Multiaddr::parse(t);
    EXPECT_TRUE(a) << t;
    if (a) out.push_back(*a);
  }
  return out;
}

TEST(ShareAddrs, Ranking) {
  const struct {
    std::string_view name;
    std::vector<std::string> host;
    std::set<std::string> virt;
    std::vector<std::string> stable;
    std::vector<std::string> want;
  } rows[] = {
      {"global IPv6 and public IPv4 first, QUIC before TCP, circuits last",
       {"/ip4/198.51.100.7/tcp/4001", "/ip4/198.51.100.7/udp/4001/quic-v1", "/ip6/2001:db8::7/udp/4001/quic-v1",
        "/ip4/192.168.1.20/tcp/4001", "/ip4/198.51.100.9/tcp/4001/p2p/" + kShareRelay + "/p2p-circuit"},
       {},
       {},
       {"/ip6/2001:db8::7/udp/4001/quic-v1", "/ip4/198.51.100.7/udp/4001/quic-v1", "/ip4/198.51.100.7/tcp/4001",
        "/ip4/192.168.1.20/tcp/4001", "/ip4/198.51.100.9/tcp/4001/p2p/" + kShareRelay + "/p2p-circuit"}},
      {"loopback, link-local and unspecified addresses are left out",
       {"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001", "/ip6/fe80::1/tcp/4001", "/ip4/169.254.3.4/tcp/4001",
        "/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001", "/ip6zone/eth0/ip6/fe80::1/tcp/4001",
        "/ip6/::ffff:127.0.0.1/tcp/4001"},
       {},
       {},
       {}},
      {"virtual adapters only when nothing else is left",
       {"/ip4/127.0.0.1/tcp/4001", "/ip4/172.17.0.1/tcp/4001", "/ip4/172.17.0.1/udp/4001/quic-v1"},
       {"172.17.0.1"},
       {},
       {"/ip4/172.17.0.1/udp/4001/quic-v1", "/ip4/172.17.0.1/tcp/4001"}},
      {"virtual adapters hidden behind any other address",
       {"/ip4/172.17.0.1/tcp/4001", "/ip4/10.0.0.5/tcp/4001"},
       {"172.17.0.1"},
       {},
       {"/ip4/10.0.0.5/tcp/4001"}},
      {"private, shared and unique-local ranges rank with the rest, in the host's order",
       {"/ip4/100.64.1.1/tcp/4001", "/ip6/fd00::1/tcp/4001", "/ip4/10.1.2.3/tcp/4001", "/dns4/home.example/tcp/4001",
        "/ip4/172.16.0.9/udp/4001/quic-v1", "/ip4/100.127.255.1/udp/4001/quic-v1", "/ip4/100.128.0.1/tcp/4001"},
       {},
       {},
       {"/ip4/100.128.0.1/tcp/4001", "/ip4/172.16.0.9/udp/4001/quic-v1", "/ip4/100.127.255.1/udp/4001/quic-v1",
        "/ip4/100.64.1.1/tcp/4001", "/ip6/fd00::1/tcp/4001", "/ip4/10.1.2.3/tcp/4001", "/dns4/home.example/tcp/4001"}},
      {"stable port mappings join the list once, ranked like the rest",
       {"/ip4/192.168.1.20/tcp/4001", "/ip4/198.51.100.7/tcp/4001"},
       {},
       {"/ip4/198.51.100.7/tcp/4001", "/ip4/203.0.113.4/udp/4001/quic-v1"},
       {"/ip4/203.0.113.4/udp/4001/quic-v1", "/ip4/198.51.100.7/tcp/4001", "/ip4/192.168.1.20/tcp/4001"}},
      {"stable mappings count as something else than the virtual adapters",
       {"/ip4/172.17.0.1/tcp/4001"},
       {"172.17.0.1"},
       {"/ip4/198.51.100.7/tcp/4001"},
       {"/ip4/198.51.100.7/tcp/4001"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rank_share_addrs(addrs(row.host), row.virt, row.stable), row.want);
  }
}

TEST(ShareAddrs, VirtualAdapterNames) {
  const std::vector<InterfaceAddr> ifaces{
      {"vEthernet (WSL)", "172.20.0.1"},
      {"docker0", "172.17.0.1"},
      {"VirtualBox Host-Only Network", "192.168.56.1"},
      {"vboxnet0", "192.168.57.1"},
      {"VMware Network Adapter VMnet8", "192.168.80.1"},
      {"Hyper-V Virtual Ethernet Adapter", "fe80::5"},
      {"Loopback Pseudo-Interface 1", "::1"},
      {"WSL", "172.21.0.1"},
      {"eth0", "192.168.1.20"},
      {"wlan0", "10.0.0.7"},
      {"lo", "127.0.0.1"},
      {"veth1234", "10.9.0.1"},
  };
  const std::set<std::string> want{"172.20.0.1",   "172.17.0.1", "192.168.56.1", "192.168.57.1",
                                   "192.168.80.1", "fe80::5",    "::1",          "172.21.0.1"};
  EXPECT_EQ(virtual_ips_of(ifaces), want);
}

}  // namespace
}  // namespace kb::node
