#include "internal/p2p/ip_addr.hpp"

#include <algorithm>

namespace kb::p2p {

std::optional<asio::ip::address> ip_of(const MultiaddrComponent& c) {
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

MultiaddrComponent ip_component(asio::ip::address ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return {ma::IP4, Bytes(b.begin(), b.end())};
  }
  auto b = ip.to_v6().to_bytes();
  return {ma::IP6, Bytes(b.begin(), b.end())};
}

}  // namespace kb::p2p
