// UDP as the discovery sources use it: an IPv4 socket on any local address, and reads
// of one datagram at a time that end at a point in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/util/async/asio.hpp"

namespace kb::lan::detail {

using asio::ip::udp;

// Bound to all local addresses at `port` (0: a free one); nothing when it cannot be.
std::optional<udp::socket> open_udp4(const Executor& ex, std::uint16_t port);

struct Datagram {
  std::string data;  // at most the reader's size; the rest of a longer datagram is lost
  udp::endpoint from;
};

struct Received {
  std::optional<Datagram> datagram;
  bool timed_out = false;  // `until` passed first (else the socket failed or the caller was cancelled)
};

Task<Received> receive_before(udp::socket& sock, std::size_t max, Clock::time_point until);

// A search: `send` now and once more after `resend` (when that comes before `until`),
// and every datagram of at most `max` bytes read until `until` handed to `heard`. One
// task uses the socket throughout.
Task<void> search_and_read(udp::socket& sock, const std::function<void()>& send, Clock::duration resend,
                           Clock::time_point until, std::size_t max, const std::function<void(const Datagram&)>& heard);

}  // namespace kb::lan::detail
