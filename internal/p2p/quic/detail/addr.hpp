// QUIC multiaddrs and the UDP endpoints they name.
#pragma once

#include <optional>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::quic {

using Udp = asio::ip::udp;

// "/ip4|ip6/<ip>/udp/<port>/quic-v1", and with `allow_peer` a trailing "/p2p/<id>" too.
Result<Udp::endpoint> quic_endpoint(const Multiaddr& addr, bool allow_peer);

// The multiaddr of an endpoint; IPv4-mapped IPv6 addresses come out as ip4.
Multiaddr quic_multiaddr(const Udp::endpoint& ep);

}  // namespace kb::p2p::quic
