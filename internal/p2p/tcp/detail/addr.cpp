#include "internal/p2p/tcp/detail/addr.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kb::p2p::detail {

namespace {

bool is_name(uint64_t code) { return code == ma::DNS || code == ma::DNS4 || code == ma::DNS6; }

Result<asio::ip::address> ip_value(const MultiaddrComponent& c) {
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
  return fail("bad ip value");
}

}  // namespace

Result<TcpTarget> tcp_target(const Multiaddr& addr, bool allow_names, bool allow_peer) {
  auto unsupported = [&] { return fail(fmt::format("tcp: unsupported address {}", addr.to_string())); };
  const auto& parts = addr.components();
  size_t n = parts.size();
  if (n == 3 && allow_peer && parts[2].code == ma::P2P) n = 2;
  if (n != 2 || parts[1].code != ma::TCP || parts[1].value.size() != 2) return unsupported();

  TcpTarget t;
  t.host_code = parts[0].code;
  t.port = static_cast<uint16_t>(parts[1].value[0] << 8 | parts[1].value[1]);
  if (t.host_code == ma::IP4 || t.host_code == ma::IP6) {
    auto ip = ip_value(parts[0]);
    if (!ip) return unsupported();
    t.ip = *ip;
  } else if (allow_names && is_name(t.host_code) && !parts[0].value.empty()) {
    t.name.assign(parts[0].value.begin(), parts[0].value.end());
  } else {
    return unsupported();
  }
  return t;
}

Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& ep) {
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
  return Multiaddr().with(std::move(host)).with({ma::TCP, Bytes{uint8_t(port >> 8), uint8_t(port & 0xff)}});
}

}  // namespace kb::p2p::detail
