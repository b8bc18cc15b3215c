// Address and network texts as the rest of the system writes them: IP addresses (IPv4,
// IPv6, IPv4 in IPv6 form taken as IPv4, no zones) and CIDR networks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/async/asio.hpp"

namespace kb::lan {

struct IpNet {
  asio::ip::address network;  // the address masked to the prefix
  int prefix = 0;

  bool contains(const asio::ip::address& ip) const;
};

std::optional<asio::ip::address> parse_ip(std::string_view text);
std::optional<IpNet> parse_cidr(std::string_view text);

// The prefix length of a mask, -1 when its ones are not contiguous from the top.
int canonical_prefix(const std::array<std::uint8_t, 4>& mask);
asio::ip::address_v4 apply_mask(const asio::ip::address_v4& ip, const std::array<std::uint8_t, 4>& mask);
// "10.0.0.0/24"; a mask that is no prefix is written in hexadecimal ("10.0.0.0/ff00ff00").
std::string ipv4_net_text(const asio::ip::address_v4& net, const std::array<std::uint8_t, 4>& mask);

// The letters A to Z in lower case, other bytes as they are (MAC texts, JSON keys).
std::string ascii_lower(std::string_view s);

}  // namespace kb::lan
