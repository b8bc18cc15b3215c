#include "internal/p2p/quic/detail/addr.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kb::p2p::quic {

namespace {

std::optional<asio::ip::address> ip_value(const MultiaddrComponent& c) {
  if (c.code == ma::IP4 && c.value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(c.value.begin(), 4, b.begin());
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (c.code == ma::IP6 && c.value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(c.value.begin(), 16, b.begin());
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

}  // namespace

Result<Udp::endpoint> quic_endpoint(const Multiaddr& addr, bool allow_peer) {
  const auto& parts = addr.components();
  size_t n = parts.size();
  if (n == 4 && allow_peer && parts[3].code == ma::P2P) n = 3;
  std::optional<asio::ip::address> ip;
  if (n == 3) ip = ip_value(parts[0]);
  if (!ip || parts[1].code != ma::UDP || parts[1].value.size() != 2 || parts[2].code != ma::QUIC_V1) {
    return fail(fmt::format("quic: unsupported address {}", addr.to_string()));
  }
  auto port = static_cast<uint16_t>(parts[1].value[0] << 8 | parts[1].value[1]);
  return Udp::endpoint(*ip, port);
}

Multiaddr quic_multiaddr(const Udp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  MultiaddrComponent host;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    host = {ma::IP4, Bytes(b.begin(), b.end())};
  } else {
    auto b = ip.to_v6().to_bytes();
    host = {ma::IP6, Bytes(b.begin(), b.end())};
  }
  uint16_t port = ep.port();
  return Multiaddr()
      .with(std::move(host))
      .with({ma::UDP, Bytes{uint8_t(port >> 8), uint8_t(port & 0xff)}})
      .with({ma::QUIC_V1, {}});
}

}  // namespace kb::p2p::quic
