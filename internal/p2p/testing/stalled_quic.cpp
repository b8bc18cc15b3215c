#include "internal/p2p/testing/stalled_quic.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/quic/quic.hpp"

namespace kb::p2p::testing {

namespace {

using Udp = asio::ip::udp;

constexpr size_t kBatch = 16;
constexpr size_t kDatagram = 1500;
constexpr size_t kProbeSize = 1200;  // a client's first flight: the least a listener answers

// The destination connection id of a long-header packet; empty for anything else.
Bytes long_header_dcid(BytesView d) {
  if (d.size() < 6 || (d[0] & 0x80) == 0 || d[5] > 20 || d.size() < 6u + d[5]) return {};
  return Bytes(d.begin() + 6, d.begin() + 6 + d[5]);
}

bool is_v1_initial(BytesView d) {
  return d.size() >= 6 && (d[0] & 0xb0) == 0x80 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 1;
}

Task<void> dial_once(std::shared_ptr<QuicTransport> t, Multiaddr to) {
  (void)co_await t->dial(to, PeerId(), std::chrono::hours(1));
}

Result<Udp::endpoint> udp_target(const Multiaddr& addr) {
  const auto& c = addr.components();
  if (c.size() < 2 || c[0].code != ma::IP4 || c[0].value.size() != 4 || c[1].value.size() != 2) {
    return fail("not an IPv4 QUIC address: " + addr.to_string());
  }
  asio::ip::address_v4::bytes_type ip;
  std::copy(c[0].value.begin(), c[0].value.end(), ip.begin());
  return Udp::endpoint(asio::ip::address_v4(ip), static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]));
}

Error socket_error(std::string_view what, const boost::system::error_code& ec) { return Error::from_code(what, ec); }

}  // namespace

Task<Result<std::vector<Bytes>>> record_quic_initials(Executor ex, size_t n) {
  Udp::socket sink(ex);
  boost::system::error_code ec;
  sink.open(Udp::v4(), ec);
  if (!ec) sink.bind(Udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) co_return std::unexpected(socket_error("sink", ec));
  const auto port = sink.local_endpoint().port();
  auto to = Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1");
  if (!to) co_return std::unexpected(to.error());
  auto t = QuicTransport::create(ex, PrivateKey::generate(), {});
  if (!t) co_return std::unexpected(t.error());
  for (size_t i = 0; i < n; ++i) asio::co_spawn(ex, dial_once(*t, *to), asio::detached);

  std::vector<Bytes> out;
  std::set<Bytes> seen;
  Bytes buf(kDatagram);
  while (out.size() < n) {
    Udp::endpoint from;
    auto [rec, got] = co_await sink.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (rec) {
      (*t)->close();
      co_return std::unexpected(socket_error("sink receive", rec));
    }
    BytesView d(buf.data(), got);
    if (!is_v1_initial(d)) continue;
    if (seen.insert(long_header_dcid(d)).second) out.emplace_back(d.begin(), d.end());
  }
  (*t)->close();  // the dials end
  co_return out;
}

Task<Result<void>> send_stalled_handshakes(asio::ip::address_v4 source, Multiaddr target, std::vector<Bytes> initials) {
  auto ex = co_await asio::this_coro::executor;
  auto to = udp_target(target);
  if (!to) co_return std::unexpected(to.error());
  Udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(Udp::v4(), ec);
  if (!ec) sock.bind(Udp::endpoint(source, 0), ec);
  if (ec) co_return std::unexpected(socket_error("attacker socket", ec));
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);

  Bytes buf(kDatagram);
  for (size_t start = 0, round = 0; start < initials.size(); start += kBatch, ++round) {
    for (size_t i = start; i < std::min(initials.size(), start + kBatch); ++i) {
      auto [sent, n] = co_await sock.async_send_to(asio::buffer(initials[i]), *to, use_tuple);
      if (sent) co_return std::unexpected(socket_error("send", sent));
    }
    // Long header of version 0x?a?a?a?a (reserved to force negotiation); our source id
    // names the round, and the answer carries it back as its destination id.
    Bytes probe(kProbeSize, 0);
    const uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8};
    std::copy(std::begin(head), std::end(head), probe.begin());
    const Bytes id{0x70, 0x72, 0x6f, 0x62, 0x65, 0, static_cast<uint8_t>(round >> 8), static_cast<uint8_t>(round)};
    std::copy(id.begin(), id.end(), probe.begin() + sizeof(head));
    auto [sent, n] = co_await sock.async_send_to(asio::buffer(probe), *to, use_tuple);
    if (sent) co_return std::unexpected(socket_error("send", sent));
    for (;;) {
      Udp::endpoint from;
      auto [rec, got] = co_await sock.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (rec) co_return std::unexpected(socket_error("receive", rec));
      BytesView d(buf.data(), got);
      const bool negotiation = d.size() >= 6 && (d[0] & 0x80) && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0;
      if (negotiation && long_header_dcid(d) == id) break;
    }
  }
  co_return Result<void>{};
}

}  // namespace kb::p2p::testing
