#include "internal/p2p/portmap/portmap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kb::p2p {

const Error ErrNoGateway = Error::sentinel("no UPnP internet gateway found or mapping refused");

Result<StableMapping> map_stable(PortGateway& gw, uint16_t listen_port, uint16_t preferred,
                                 std::chrono::seconds lease) {
  auto ip = gw.external_address();
  if (!ip) return std::unexpected(ip.error());
  std::vector<uint16_t> candidates;
  for (uint16_t p : {preferred, listen_port}) {
    if (p > 0 && std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
  }
  // UPnP routers are asked for both protocols whatever the first answer; a NAT-PMP
  // candidate is given up at its first refusal.
  bool ask_both = gw.kind() == "upnp";
  for (uint16_t want : candidates) {
    bool granted = true;
    for (PortProto proto : {PortProto::Tcp, PortProto::Udp}) {
      if (!granted && !ask_both) break;
      auto m = gw.map(proto, listen_port, want, lease);
      if (!m || m->external_port != want) granted = false;
    }
    if (granted) return StableMapping{want, *ip};
  }
  return std::unexpected(ErrNoGateway);
}

std::vector<Multiaddr> mapped_addrs(const std::string& external_ip, uint16_t port) {
  std::vector<Multiaddr> out;
  for (const auto& text :
       {fmt::format("/ip4/{}/tcp/{}", external_ip, port), fmt::format("/ip4/{}/udp/{}/quic-v1", external_ip, port)}) {
    if (auto a = Multiaddr::parse(text)) out.push_back(std::move(*a));
  }
  return out;
}

std::string local_ipv4_for(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  int port = std::atoi(host_port.c_str() + colon + 1);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &to.sin_addr) != 1) return "";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
  }
  ::close(fd);
  return out;
}

std::optional<std::string> default_gateway_ipv4() {
  // thread-self: the routes of this thread's namespace (plain /proc/net follows the
  // process's first thread).
  std::ifstream in("/proc/thread-self/net/route");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw;
    unsigned flags = 0;
    f >> iface >> dest >> gw >> std::hex >> flags;
    constexpr unsigned kUp = 0x1, kGateway = 0x2;
    if (dest != "00000000" || (flags & (kUp | kGateway)) != (kUp | kGateway)) continue;
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(std::stoul(gw, nullptr, 16));  // stored in network order
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::string(buf);
  }
  return std::nullopt;
}

}  // namespace kb::p2p
