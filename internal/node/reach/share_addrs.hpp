// Which of a home's addresses go into a pairing link, best first.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::node {

// A network interface and one of its addresses (IPv4 or IPv6 text).
struct InterfaceAddr {
  std::string name;
  std::string ip;
};

// The addresses of interfaces whose name, in lower case, contains one of the names of
// virtual adapters ("vethernet", "virtualbox", "vmware", "hyper-v", "wsl", "docker",
// "vbox", "loopback pseudo").
std::set<std::string> virtual_ips_of(const std::vector<InterfaceAddr>& ifaces);
// The same for this machine's interfaces.
std::set<std::string> virtual_ips();
// This machine's interface addresses.
std::vector<InterfaceAddr> interface_addrs();

// The host's addresses worth sharing: loopback, link-local and unspecified ones left
// out; `stable` (port-mapped addresses) added when missing; addresses of virtual
// adapters only when nothing else is left. Sorted stably: global IPv6 (not fc00::/7),
// then public IPv4, then the rest, relay circuits last, QUIC before the others within
// each rank.
std::vector<std::string> rank_share_addrs(const std::vector<p2p::Multiaddr>& host_addrs,
                                          const std::set<std::string>& virtual_set,
                                          const std::vector<std::string>& stable);

}  // namespace kb::node
