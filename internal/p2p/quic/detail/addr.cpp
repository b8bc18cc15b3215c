#include "internal/p2p/quic/detail/addr.hpp"

#include <fmt/format.h>

#include "internal/p2p/ip_addr.hpp"

#include <algorithm>

namespace kb::p2p::quic {

Result<Udp::endpoint> quic_endpoint(const Multiaddr& addr, bool allow_peer) {
  const auto& parts = addr.components();
  size_t n = parts.size();
  if (n == 4 && allow_peer && parts[3].code == ma::P2P) n = 3;
  std::optional<asio::ip::address> ip;
  if (n == 3) ip = ip_of(parts[0]);
  if (!ip || parts[1].code != ma::UDP || parts[1].value.size() != 2 || parts[2].code != ma::QUIC_V1) {
    return fail(fmt::format("quic: unsupported address {}", addr.to_string()));
  }
  auto port = static_cast<uint16_t>(parts[1].value[0] << 8 | parts[1].value[1]);
  return Udp::endpoint(*ip, port);
}

Multiaddr quic_multiaddr(const Udp::endpoint& ep) {
  uint16_t port = ep.port();
  MultiaddrComponent host = ip_component(ep.address());
  return Multiaddr().with(std::move(host)).with({ma::UDP, port_value(port)}).with({ma::QUIC_V1, {}});
}

}  // namespace kb::p2p::quic
