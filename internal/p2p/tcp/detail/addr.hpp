// TCP multiaddrs and socket options.
#pragma once

#include <cstdint>
#include <string>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::detail {

// Where a TCP multiaddr points: an address, or a name to resolve.
struct TcpTarget {
  uint64_t host_code = 0;  // ma::IP4, IP6, DNS, DNS4 or DNS6
  asio::ip::address ip;    // for IP4 and IP6
  std::string name;        // for the DNS codes
  uint16_t port = 0;
};

// "/<host>/<v>/tcp/<port>", with names only when `allow_names`, and a trailing "/p2p/<id>"
// only when `allow_peer`.
Result<TcpTarget> tcp_target(const Multiaddr& addr, bool allow_names, bool allow_peer);

// "/ip4/../tcp/.." or "/ip6/../tcp/.."; IPv4-mapped IPv6 addresses come out as ip4.
Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& ep);

// SO_REUSEPORT, which Asio has no option type for.
using TcpReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace kb::p2p::detail
