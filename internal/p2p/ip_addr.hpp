// IP addresses as multiaddr components and back, for the IP transports.
#pragma once

#include <optional>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p {

// The address of an "ip4" or "ip6" component; nothing for any other component.
std::optional<asio::ip::address> ip_of(const MultiaddrComponent& c);
// The "ip4" or "ip6" component of an address; IPv4-mapped IPv6 addresses come out as ip4.
MultiaddrComponent ip_component(asio::ip::address ip);
// A port as the two bytes of a "tcp" or "udp" value.
inline Bytes port_value(uint16_t port) { return Bytes{uint8_t(port >> 8), uint8_t(port & 0xff)}; }

}  // namespace kb::p2p
