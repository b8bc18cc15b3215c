#include "internal/node/reach/share_addrs.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "internal/util/async/asio.hpp"

namespace kb::node {

namespace {

using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;

constexpr std::array<std::string_view, 8> kVirtualNames{"vethernet", "virtualbox", "vmware", "hyper-v",
                                                        "wsl",       "docker",     "vbox",   "loopback pseudo"};

// The value of the first ip4 or ip6 component, passing over leading ip6zone ones.
std::optional<address> ip_of(const p2p::Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.code == p2p::ma::IP6ZONE) continue;
    if (c.code == p2p::ma::IP4 && c.value.size() == 4) {
      address_v4::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return address_v4(b);
    }
    if (c.code == p2p::ma::IP6 && c.value.size() == 16) {
      address_v6::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return address_v6(b);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// IPv4-mapped IPv6 addresses are judged as the IPv4 address they carry.
address plain(const address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

bool in_v4(const address_v4& ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip.to_uint() & mask) == (net & mask);
}

bool loopback(const address& ip) { return ip.is_v4() ? in_v4(ip.to_v4(), 0x7f000000, 8) : ip.to_v6().is_loopback(); }

bool link_local_unicast(const address& ip) {
  return ip.is_v4() ? in_v4(ip.to_v4(), 0xa9fe0000, 16) : ip.to_v6().is_link_local();
}

bool multicast(const address& ip) { return ip.is_multicast(); }

bool global_unicast(const address& ip) {
  if (ip.is_v4() && ip.to_v4() == address_v4::broadcast()) return false;
  return !ip.is_unspecified() && !loopback(ip) && !multicast(ip) && !link_local_unicast(ip);
}

bool unique_local_v6(const address& ip) { return ip.is_v6() && (ip.to_v6().to_bytes()[0] & 0xfe) == 0xfc; }

bool private_v4(const address_v4& ip) {
  return in_v4(ip, 0x0a000000, 8) || in_v4(ip, 0xac100000, 12) || in_v4(ip, 0xc0a80000, 16);
}

bool public_v4(const address& ip) {
  if (!ip.is_v4()) return false;
  const auto v4 = ip.to_v4();
  return !private_v4(v4) && !loopback(ip) && !in_v4(v4, 0x64400000, 10);
}

int rank(const std::string& text, const std::optional<address>& ip) {
  int r = 20;
  if (text.find("p2p-circuit") != std::string::npos) {
    r = 100;
  } else if (text.starts_with("/ip6/") && ip) {
    const address p = plain(*ip);
    if (global_unicast(p) && !unique_local_v6(p)) r = 0;
  } else if (text.starts_with("/ip4/") && ip && public_v4(plain(*ip))) {
    r = 10;
  }
  if (text.find("/quic") == std::string::npos) r += 1;
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::set<std::string> virtual_ips_of(const std::vector<InterfaceAddr>& ifaces) {
  std::set<std::string> out;
  for (const auto& i : ifaces) {
    const std::string name = lower(i.name);
    const bool virt = std::ranges::any_of(kVirtualNames, [&](std::string_view v) { return name.contains(v); });
    if (virt) out.insert(i.ip);
  }
  return out;
}

std::vector<InterfaceAddr> interface_addrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back({i->ifa_name, address_v4(ntohl(sa->sin_addr.s_addr)).to_string()});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      address_v6::bytes_type b;
      std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
      out.push_back({i->ifa_name, address_v6(b).to_string()});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::set<std::string> virtual_ips() { return virtual_ips_of(interface_addrs()); }

std::vector<std::string> rank_share_addrs(const std::vector<p2p::Multiaddr>& host_addrs,
                                          const std::set<std::string>& virtual_set,
                                          const std::vector<std::string>& stable) {
  struct Entry {
    std::string text;
    std::optional<address> ip;
  };
  std::vector<Entry> main, virt;
  for (const auto& a : host_addrs) {
    const auto ip = ip_of(a);
    if (ip) {
      const address p = plain(*ip);
      if (loopback(p) || p.is_unspecified() || link_local_unicast(p)) continue;
      if (virtual_set.contains(ip->to_string())) {
        virt.push_back({a.to_string(), ip});
        continue;
      }
    }
    main.push_back({a.to_string(), ip});
  }
  for (const auto& s : stable) {
    if (std::ranges::any_of(main, [&](const Entry& e) { return e.text == s; })) continue;
    auto parsed = p2p::Multiaddr::parse(s);
    main.push_back({s, parsed ? ip_of(*parsed) : std::nullopt});
  }
  std::vector<Entry>& chosen = main.empty() ? virt : main;
  std::ranges::stable_sort(chosen, {}, [](const Entry& e) { return rank(e.text, e.ip); });
  std::vector<std::string> out;
  for (auto& e : chosen) out.push_back(std::move(e.text));
  return out;
}

}  // namespace kb::node
