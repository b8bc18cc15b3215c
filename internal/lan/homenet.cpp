#include "internal/lan/homenet.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "internal/lan/netaddr.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace {

// Parts of interface names that mark virtual, VPN, tunnel and container links.
constexpr std::string_view kSkippedNameParts[] = {
    "vethernet", "wsl", "virtualbox", "vmware", "hyper-v", "docker", "bluetooth", "loopback", "tailscale", "zerotier",
    "vpn", "tap-", "npcap",
    // Linux bridges, tunnels and container networks.
    "br-", "virbr", "lxcbr", "cni", "flannel", "podman", "wg", "tun", "zt"};

bool skipped_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::ranges::any_of(kSkippedNameParts,
                             [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

bool is_private(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The IPv4 form of an interface address and its mask, when it has both.
std::optional<std::pair<asio::ip::address_v4, std::array<std::uint8_t, 4>>> v4_with_mask(const IfaceAddr& a) {
  std::optional<asio::ip::address_v4> ip;
  if (a.ip.is_v4()) {
    ip = a.ip.to_v4();
  } else if (a.ip.is_v6() && a.ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, a.ip.to_v6());
  }
  if (!ip) return std::nullopt;
  std::array<std::uint8_t, 4> mask{};
  if (a.mask.size() == 4) {
    std::copy(a.mask.begin(), a.mask.end(), mask.begin());
  } else if (a.mask.size() == 16 &&
             std::all_of(a.mask.begin(), a.mask.begin() + 12, [](auto b) { return b == 0xFF; })) {
    std::copy(a.mask.begin() + 12, a.mask.end(), mask.begin());
  } else {
    return std::nullopt;
  }
  return std::pair{*ip, mask};
}

std::vector<std::uint8_t> mask_bytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

std::optional<asio::ip::address> address_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return asio::ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

std::string env_test_net_file() {
  const char* v = std::getenv("KBW_TEST_NETFILE");
  return v != nullptr ? v : "";
}

// Fixed when the program starts.
const std::string kTestNetFileAtStart = env_test_net_file();

}  // namespace

util::Json net_sig_json(const NetSig& sig) {
  util::Json j = util::Json::object();
  if (!sig.nets.empty()) j["nets"] = sig.nets;
  if (!sig.gw.empty()) j["gw"] = sig.gw;
  if (!sig.gwmac.empty()) j["gwmac"] = sig.gwmac;
  return j;
}

std::optional<NetSig> parse_net_sig(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  NetSig sig;
  for (const auto& [key, value] : parsed->items()) {
    const std::string k = ascii_lower(key);
    if (k != "nets" && k != "gw" && k != "gwmac") continue;
    if (value.is_null()) continue;
    if (k == "nets") {
      if (!value.is_array()) return std::nullopt;
      std::vector<std::string> nets;
      for (const auto& n : value) {
        if (!n.is_string()) return std::nullopt;
        nets.push_back(n.get<std::string>());
      }
      sig.nets = std::move(nets);
    } else {
      if (!value.is_string()) return std::nullopt;
      (k == "gw" ? sig.gw : sig.gwmac) = value.get<std::string>();
    }
  }
  return sig;
}

std::vector<Iface> system_interfaces() {
  std::vector<Iface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    auto it = std::ranges::find(out, std::string_view(i->ifa_name), &Iface::name);
    if (it == out.end()) {
      Iface f;
      f.name = i->ifa_name;
      f.up = (i->ifa_flags & IFF_UP) != 0;
      f.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      f.point_to_point = (i->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(f));
      it = out.end() - 1;
    }
    if (auto ip = address_of(i->ifa_addr)) it->addrs.push_back({*ip, mask_bytes(i->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

std::string LocalNet::cidr() const { return ipv4_net_text(net, mask); }

std::vector<LocalNet> iface_nets(const std::vector<Iface>& ifaces) {
  std::vector<LocalNet> out;
  for (const auto& f : ifaces) {
    if (!f.up || f.loopback || f.point_to_point || skipped_name(f.name)) continue;
    for (const auto& a : f.addrs) {
      const auto v4 = v4_with_mask(a);
      if (!v4 || !is_private(v4->first)) continue;
      auto [ip, mask] = *v4;
      const int ones = canonical_prefix(mask);
      if (ones >= 0 && ones < 24) mask = {255, 255, 255, 0};
      out.push_back({ip, apply_mask(ip, mask), mask});
    }
  }
  return out;
}

const NetSources& system_net_sources() {
  static const NetSources sources = [] {
    NetSources s;
    s.test_net_file = kTestNetFileAtStart;
    return s;
  }();
  return sources;
}

NetSig current_net(const NetSources& src) {
  if (!src.test_net_file.empty()) {
    if (auto text = util::read_file(src.test_net_file)) {
      if (auto sig = parse_net_sig(*text)) return *sig;
    }
  }
  NetSig sig;
  std::set<std::string> nets;
  for (const auto& n : local_nets(src)) nets.insert(n.cidr());
  sig.nets.assign(nets.begin(), nets.end());
  sig.gw = default_gateway(src);
  if (!sig.gw.empty()) {
    const auto arp = arp_table(src);
    if (auto it = arp.find(sig.gw); it != arp.end()) sig.gwmac = ascii_lower(util::trim_space(it->second));
  }
  return sig;
}

std::string net_relation(const NetSig& home, const NetSig& current) {
  if (home.nets.empty()) return "unknown";
  if (current.nets.empty() || !overlaps(home.nets, current.nets)) return "other";
  if (home.gw.empty() || current.gw.empty()) return "unknown";
  if (home.gw != current.gw) return "other";
  const bool macs_differ = !home.gwmac.empty() && !current.gwmac.empty() && home.gwmac != current.gwmac;
  return macs_differ ? "other" : "same";
}

bool in_nets(std::string_view ip, const std::vector<std::string>& nets) {
  const auto addr = parse_ip(ip);
  if (!addr) return false;
  return std::ranges::any_of(nets, [&](const std::string& n) {
    const auto net = parse_cidr(n);
    return net && net->contains(*addr);
  });
}

bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    const auto nx = parse_cidr(x);
    if (!nx) continue;
    for (const auto& y : b) {
      const auto ny = parse_cidr(y);
      if (ny && (nx->contains(ny->network) || ny->contains(nx->network))) return true;
    }
  }
  return false;
}

std::vector<LocalNet> local_nets(const NetSources& src) {
  return iface_nets(src.interfaces ? src.interfaces() : std::vector<Iface>{});
}

std::vector<std::string> local_subnets(const NetSources& src) {
  std::vector<std::string> out;
  for (const auto& n : local_nets(src)) out.push_back(n.ip.to_string() + " in " + n.cidr());
  return out;
}

}  // namespace kb::lan
