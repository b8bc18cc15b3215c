// UDP sockets for the mDNS group: bound to the shared mDNS port, joined on chosen
// interfaces, sending on a chosen interface and telling on which interface a datagram
// arrived.
#pragma once

#include <cstdint>

#include "internal/p2p/stream.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::mdns::detail {

using asio::ip::udp;

udp::endpoint group_v4(std::uint16_t port);
udp::endpoint group_v6(std::uint16_t port, unsigned ifindex);

// A UDP socket of one family bound to the port on all addresses, sharing the port with
// other sockets, with multicast loop on and TTL / hop limit 255.
Result<udp::socket> open_socket(const Executor& ex, bool v6, std::uint16_t port);
// Joins the mDNS group on the interface; joining twice is no error.
Result<void> join_group(udp::socket& sock, bool v6, unsigned ifindex);
// Sends one datagram out of the interface (non-blocking; a full send buffer drops it).
Result<void> send_on(udp::socket& sock, unsigned ifindex, const udp::endpoint& to, BytesView data);

struct Datagram {
  Bytes data;
  udp::endpoint from;
  unsigned ifindex = 0;
};
// Waits for the next datagram. Fails when the socket is closed or the wait cancelled.
Task<Result<Datagram>> receive(udp::socket& sock);

}  // namespace kb::p2p::mdns::detail
