#include "internal/lan/discovery/datagrams.hpp"

#include "internal/util/async/timeout.hpp"

namespace kb::lan::detail {

std::optional<udp::socket> open_udp4(const Executor& ex, std::uint16_t port) {
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return std::nullopt;
  return sock;
}

Task<Received> receive_before(udp::socket& sock, std::size_t max, Clock::time_point until) {
  Received out;
  if (Clock::now() >= until) {
    out.timed_out = true;
    co_return out;
  }
  std::string buf(max, '\0');
  udp::endpoint from;
  auto r = co_await util::before(sock.async_receive_from(asio::buffer(buf), from, use_tuple), until);
  if (!r) {
    out.timed_out = Clock::now() >= until;  // a wait cut short is the caller's cancellation
    co_return out;
  }
  const auto [ec, n] = *r;
  if (ec) co_return out;
  buf.resize(n);
  out.datagram = Datagram{std::move(buf), from};
  co_return out;
}

Task<void> search_and_read(udp::socket& sock, const std::function<void()>& send, Clock::duration resend,
                           Clock::time_point until, std::size_t max,
                           const std::function<void(const Datagram&)>& heard) {
  co_await asio::this_coro::throw_if_cancelled(false);
  send();
  const Clock::time_point resend_at = Clock::now() + resend;
  bool resent = resend_at >= until;
  for (;;) {
    const Clock::time_point wait_until = resent ? until : resend_at;
    Received r = co_await receive_before(sock, max, wait_until);
    if (r.datagram) {
      heard(*r.datagram);
      continue;
    }
    if (!r.timed_out || resent) co_return;
    send();
    resent = true;
  }
}

}  // namespace kb::lan::detail
