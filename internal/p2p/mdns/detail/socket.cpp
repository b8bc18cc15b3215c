#include "internal/p2p/mdns/detail/socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kb::p2p::mdns::detail {
namespace {

constexpr std::size_t kMaxDatagram = 9216;  // mDNS messages stay within 9000 bytes

Error sys_error(std::string_view what, int err) {
  return Error::from_code(what, std::error_code(err, std::generic_category()));
}

Result<void> set_int(udp::socket& s, int level, int name, int value, std::string_view what) {
  if (::setsockopt(s.native_handle(), level, name, &value, sizeof value) != 0) return fail(sys_error(what, errno));
  return {};
}

}  // namespace

udp::endpoint group_v4(std::uint16_t port) { return {asio::ip::make_address_v4("224.0.0.251"), port}; }

udp::endpoint group_v6(std::uint16_t port, unsigned ifindex) {
  auto a = asio::ip::make_address_v6("ff02::fb");
  a.scope_id(ifindex);
  return {a, port};
}

Result<udp::socket> open_socket(const Executor& ex, bool v6, std::uint16_t port) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) return fail(Error::from_code("mdns: open socket", ec));
  if (v6) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
  if (ec) return fail(Error::from_code("mdns: socket option", ec));
  if (auto ok = set_int(s, SOL_SOCKET, SO_REUSEPORT, 1, "mdns: SO_REUSEPORT"); !ok) return std::unexpected(ok.error());
  const udp::endpoint any(
      v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), port);
  s.bind(any, ec);
  if (ec) return fail(Error::from_code("mdns: bind", ec));
  s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) s.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return fail(Error::from_code("mdns: multicast option", ec));
  auto ok = v6 ? set_int(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "mdns: IPV6_RECVPKTINFO")
               : set_int(s, IPPROTO_IP, IP_PKTINFO, 1, "mdns: IP_PKTINFO");
  if (!ok) return std::unexpected(ok.error());
  s.non_blocking(true, ec);
  if (ec) return fail(Error::from_code("mdns: non-blocking", ec));
  return s;
}

Result<void> join_group(udp::socket& sock, bool v6, unsigned ifindex) {
  int rc;
  if (v6) {
    ipv6_mreq mreq{};
    const auto group = asio::ip::make_address_v6("ff02::fb").to_bytes();
    std::memcpy(&mreq.ipv6mr_multiaddr, group.data(), group.size());
    mreq.ipv6mr_interface = ifindex;
    rc = ::setsockopt(sock.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq);
  } else {
    ip_mreqn mreq{};
    const auto group = asio::ip::make_address_v4("224.0.0.251").to_bytes();
    std::memcpy(&mreq.imr_multiaddr, group.data(), group.size());
    mreq.imr_ifindex = static_cast<int>(ifindex);
    rc = ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  }
  if (rc != 0 && errno != EADDRINUSE) return fail(sys_error("mdns: join group", errno));
  return {};
}

Result<void> send_on(udp::socket& sock, unsigned ifindex, const udp::endpoint& to, BytesView data) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (to.address().is_v6()) {
    in6_pktinfo info{};
    info.ipi6_ifindex = ifindex;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(ifindex);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  }
  if (::sendmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
    return fail(sys_error("mdns: send", errno));
  return {};
}

Task<Result<Datagram>> receive(udp::socket& sock) {
  for (;;) {
    auto [ec] = co_await sock.async_wait(udp::socket::wait_read, use_tuple);
    if (ec) co_return fail(Error::from_code("mdns: receive", ec));
    Datagram d;
    d.data.resize(kMaxDatagram);
    iovec iov{d.data.data(), d.data.size()};
    alignas(cmsghdr) unsigned char control[256];
    msghdr msg{};
    msg.msg_name = d.from.data();
    msg.msg_namelen = static_cast<socklen_t>(d.from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return fail(sys_error("mdns: receive", errno));
    }
    if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any mDNS message may be
    d.data.resize(static_cast<std::size_t>(n));
    d.from.resize(msg.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.ifindex = static_cast<unsigned>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.ifindex = info.ipi6_ifindex;
      }
    }
    co_return d;
  }
}

}  // namespace kb::p2p::mdns::detail
