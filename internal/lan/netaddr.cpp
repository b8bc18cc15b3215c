#include "internal/lan/netaddr.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace kb::lan {

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

template <std::size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> b, int prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    const int bits = std::clamp(prefix - static_cast<int>(i * 8), 0, 8);
    b[i] &= static_cast<unsigned char>(0xFF00 >> bits);
  }
  return b;
}

asio::ip::address masked_address(const asio::ip::address& a, int prefix) {
  if (a.is_v4()) return asio::ip::address_v4(masked(a.to_v4().to_bytes(), prefix));
  return asio::ip::address_v6(masked(a.to_v6().to_bytes(), prefix));
}

}  // namespace

bool IpNet::contains(const asio::ip::address& ip) const {
  const auto a = unmapped(ip);
  if (a.is_v4() != network.is_v4()) return false;
  return masked_address(a, prefix) == network;
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;  // no zones
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

std::optional<IpNet> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > (a.is_v4() ? 32 : 128)) return std::nullopt;
  const auto u = unmapped(a);
  if (u.is_v4() && a.is_v6()) prefix = std::max(0, prefix - 96);  // mapped: the mask's last four bytes
  return IpNet{masked_address(u, prefix), prefix};
}

int canonical_prefix(const std::array<std::uint8_t, 4>& mask) {
  const std::uint32_t m = (std::uint32_t{mask[0]} << 24) | (mask[1] << 16) | (mask[2] << 8) | mask[3];
  const int ones = std::countl_one(m);
  return (ones == 32 || (m << ones) == 0) ? ones : -1;
}

asio::ip::address_v4 apply_mask(const asio::ip::address_v4& ip, const std::array<std::uint8_t, 4>& mask) {
  auto b = ip.to_bytes();
  for (std::size_t i = 0; i < 4; ++i) b[i] &= mask[i];
  return asio::ip::address_v4(b);
}

std::string ipv4_net_text(const asio::ip::address_v4& net, const std::array<std::uint8_t, 4>& mask) {
  const int ones = canonical_prefix(mask);
  if (ones >= 0) return fmt::format("{}/{}", net.to_string(), ones);
  return fmt::format("{}/{:02x}{:02x}{:02x}{:02x}", net.to_string(), mask[0], mask[1], mask[2], mask[3]);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kb::lan
