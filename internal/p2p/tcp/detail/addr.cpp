#include "internal/p2p/tcp/detail/addr.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/p2p/ip_addr.hpp"

namespace kb::p2p::detail {

namespace {

bool is_name(uint64_t code) { return code == ma::DNS || code == ma::DNS4 || code == ma::DNS6; }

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
    auto ip = ip_of(parts[0]);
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
  uint16_t port = ep.port();
  MultiaddrComponent host = ip_component(ep.address());
  return Multiaddr().with(std::move(host)).with({ma::TCP, port_value(port)});
}

}  // namespace kb::p2p::detail
