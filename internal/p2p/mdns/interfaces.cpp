#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/p2p/mdns/mdns.hpp"

namespace kb::p2p::mdns {

Result<std::vector<Interface>> list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(Error::from_code("list interfaces", std::error_code(errno, std::generic_category())));
  }
  std::vector<Interface> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      Interface i;
      i.name = a->ifa_name;
      i.index = ::if_nametoindex(a->ifa_name);
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(i));
      it = out.end() - 1;
    }
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      it->addrs.emplace_back(asio::ip::address_v4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      it->addrs.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

}  // namespace kb::p2p::mdns
