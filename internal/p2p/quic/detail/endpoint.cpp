#include "internal/p2p/quic/detail/endpoint.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cerrno>

#include "internal/p2p/quic/detail/connection.hpp"
#include "internal/p2p/quic/detail/transport_core.hpp"

namespace kb::p2p::quic {

namespace {

// Receive calls per wake-up before the connections that got datagrams write.
constexpr int kReceiveCalls = 16;
// ... and datagrams, coalesced ones (UDP_GRO) counted one by one: a call can bring
// hundreds, and a wake-up that took thousands would hold back every acknowledgement and
// timer of the connections for as long as those take to process.
constexpr size_t kReceiveBatch = 256;
// Socket buffers asked for (the system may give less): room for bursts at loopback speed.
constexpr int kSocketBuffer = 4 << 20;
// The size of the stateless resets we send. Only longer packets get one, so that a reset
// never answers a reset: two endpoints that both forgot a connection cannot keep resets
// going between them.
constexpr size_t kResetSize = 43;
// Ended connections whose close is kept for answers at once; past it the oldest goes
// (its peer then gets a stateless reset instead).
constexpr size_t kClosedKept = 1024;

}  // namespace

Endpoint::Endpoint(Executor strand, Udp::socket socket, std::shared_ptr<Outbox> outbox,
                   std::shared_ptr<const Shared> shared, bool listening)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      shared_(std::move(shared)),
      listening_(listening),
      outbox_(std::move(outbox)),
      io_(socket_.native_handle(), false, shared_->cfg.udp_gro) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
}

Result<std::shared_ptr<Endpoint>> Endpoint::open(Executor ex, std::shared_ptr<const Shared> shared,
                                                 const Udp::endpoint& bind, bool listening) {
  Executor strand = asio::make_strand(ex);
  Udp::socket sock(strand);
  boost::system::error_code ec;
  auto step = [&](std::string_view what) { return fail(Error::from_code(what, ec)); };
  sock.open(bind.protocol(), ec);
  if (ec) return step("open");
  if (bind.address().is_v6()) {
    sock.set_option(asio::ip::v6_only(true), ec);
    if (ec) return step("set IPV6_V6ONLY");
  }
  sock.bind(bind, ec);
  if (ec) return step("bind");
  // The system reports what the network answered about sent datagrams, "port unreachable"
  // above all, which ends a dial to where nothing listens at once. Without it a dial there
  // waits out its whole handshake time: on a socket that is not connected the system keeps
  // such answers to itself.
  UdpIo::report_send_errors(sock.native_handle(), bind.address().is_v6());
  sock.non_blocking(true, ec);
  if (ec) return step("set non-blocking");
  // Larger buffers are a wish, not a need.
  sock.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  sock.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  auto outbox = Outbox::open(ex, sock.native_handle(), shared->cfg.udp_gso);
  if (!outbox) return fail(outbox.error());
  return std::shared_ptr<Endpoint>(
      new Endpoint(strand, std::move(sock), std::move(*outbox), std::move(shared), listening));
}

void Endpoint::start() { asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached); }

void Endpoint::close() {
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
}

void Endpoint::close_now() {
  std::vector<std::shared_ptr<ConnCore>> conns;
  for (auto& [cid, c] : cids_) conns.push_back(c);
  std::sort(conns.begin(), conns.end());
  conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
  for (auto& c : conns) c->abort(Error::wrap("quic: transport closed", ErrReset), true);
  cids_.clear();
  blocked_.clear();
  closed_cids_.clear();
  closed_conns_.clear();
  boost::system::error_code ec;
  socket_.close(ec);
  outbox_->close();  // after the connections' closes, which it still sends
}

Task<void> Endpoint::receive_loop(std::shared_ptr<Endpoint> self) {
  std::vector<std::shared_ptr<ConnCore>> touched;
  while (!self->closed_) {
    auto [ec] = co_await self->socket_.async_wait(Udp::socket::wait_read, use_tuple);
    if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    self->receive_waiting(touched);
  }
}

void Endpoint::receive_waiting(std::vector<std::shared_ptr<ConnCore>>& touched) {
  size_t datagrams = 0;
  auto each = [&](BytesView data, const Udp::endpoint& from) {
    ++datagrams;
    on_datagram(data, from, touched);
  };
  take_send_errors();
  for (int i = 0; i < kReceiveCalls && datagrams < kReceiveBatch && !closed_; ++i) {
    if (!io_.receive(each)) break;
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (auto& c : touched) c->flush();
  touched.clear();
}

void Endpoint::take_send_errors() {
  for (size_t i = 0; i < kReceiveBatch && !closed_; ++i) {
    auto e = io_.next_send_error();
    if (!e) return;
    if (e->error == ECONNREFUSED) refuse_dials_to(e->to);
  }
}

void Endpoint::refuse_dials_to(const Udp::endpoint& to) {
  std::vector<std::shared_ptr<ConnCore>> dials;
  for (const auto& [cid, c] : cids_) {
    if (c->dialing(to)) dials.push_back(c);
  }
  for (auto& c : dials) c->refused();  // a connection listed under several ids ends once
}

void Endpoint::on_datagram(BytesView data, const Udp::endpoint& from, std::vector<std::shared_ptr<ConnCore>>& touched) {
  if (data.empty()) return;  // the library asserts on an empty datagram
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    version_negotiation(vc, data.size(), from);
    return;
  }
  if (rv != 0) return;  // not QUIC
  const std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = cids_.find(dcid);
  if (it != cids_.end()) {
    // A connection's datagrams mostly come one after another: listed once for them, and
    // held by the list while it reads.
    ConnCore* c = it->second.get();
    if (touched.empty() || touched.back().get() != c) touched.push_back(it->second);
    c->on_datagram(data, from);
    return;
  }
  if (answer_closed(dcid, data, from)) return;
  if ((data[0] & 0x80) == 0) {
    unknown_short(vc, data, from);
    return;
  }
  accept_initial(data, from, touched);
}

Clock::time_point Endpoint::now() const { return shared_->cfg.clock ? shared_->cfg.clock() : Clock::now(); }

void Endpoint::keep_closed(const std::vector<std::string>& cids, Bytes close) {
  if (closed_ || cids.empty()) return;
  const auto t = now();
  // The peer gives up on its side within the idle time-out at the latest.
  auto c = std::make_shared<Closed>(Closed{std::move(close), t + shared_->cfg.idle_timeout, cids});
  while (!closed_conns_.empty() && (closed_conns_.size() >= kClosedKept || closed_conns_.front()->until <= t)) {
    for (const auto& id : closed_conns_.front()->cids) {
      if (auto it = closed_cids_.find(id); it != closed_cids_.end() && it->second == closed_conns_.front())
        closed_cids_.erase(it);
    }
    closed_conns_.pop_front();
  }
  for (const auto& id : c->cids) closed_cids_[id] = c;
  closed_conns_.push_back(std::move(c));
}

bool Endpoint::answer_closed(std::string_view cid, BytesView data, const Udp::endpoint& from) {
  auto it = closed_cids_.find(cid);
  if (it == closed_cids_.end()) return false;
  Closed& c = *it->second;
  if (c.until <= now()) return false;  // the peer is past its idle time-out: a reset answers
  if (c.close.empty()) {
    // A silent end has no close to repeat. A Handshake packet is answered too: a dialer
    // that finished its handshake before we gave up on ours sends them until we confirm
    // it, and would otherwise wait out its idle time-out. An Initial goes on to start
    // the handshake anew.
    constexpr uint8_t kLongHeader = 0x80, kTypeBits = 0x30;
    if ((data[0] & kLongHeader) && (data[0] & kTypeBits) == 0) return false;
    send_reset(cid, data.size(), from);
    return true;
  }
  // The 1st, 2nd, 4th, 8th... packet: a peer that keeps sending gets fewer and fewer.
  ++c.packets;
  if ((c.packets & (c.packets - 1)) == 0) send(c.close, from);
  return true;
}

void Endpoint::unknown_short(const ngtcp2_version_cid& vc, BytesView data, const Udp::endpoint& from) {
  std::vector<std::shared_ptr<ConnCore>> to_peer;
  for (const auto& [cid, c] : cids_) {
    if (c->remote() == from && std::find(to_peer.begin(), to_peer.end(), c) == to_peer.end()) to_peer.push_back(c);
  }
  for (auto& c : to_peer) {
    if (c->reset_by(data)) return;
  }
  send_reset(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen), data.size(), from);
}

void Endpoint::send_reset(std::string_view id, size_t size, const Udp::endpoint& from) {
  if (closed_ || size <= kResetSize) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, reinterpret_cast<const uint8_t*>(id.data()), id.size());
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  const auto& secret = shared_->reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(), &cid) != 0) return;
  std::array<uint8_t, kResetSize - NGTCP2_STATELESS_RESET_TOKENLEN> noise;
  gnutls_rnd(GNUTLS_RND_NONCE, noise.data(), noise.size());
  std::array<uint8_t, kResetSize> out;
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), noise.data(), noise.size());
  if (n > 0) send(BytesView(out.data(), static_cast<size_t>(n)), from);
}

void Endpoint::accept_initial(BytesView data, const Udp::endpoint& from,
                              std::vector<std::shared_ptr<ConnCore>>& touched) {
  if (!listening_ || closed_) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;  // not a client's first Initial
  auto t = shared_->transport.lock();
  if (!t || !t->admit_handshake()) return;  // too many handshakes at once: the client retries
  auto c = ConnCore::server(shared_from_this(), from, hd);
  if (!c) {
    t->handshake_ended();
    return;
  }
  (*c)->hold_handshake_slot();
  bool admitted = true;
  if (const auto& admit = shared_->cfg.admit_inbound) {
    auto token = admit(quic_multiaddr(from), [weak = std::weak_ptr<ConnCore>(*c)] {
      if (auto conn = weak.lock()) conn->close();
    });
    admitted = token != nullptr;
    (*c)->hold_admission(std::move(token));
  }
  (*c)->on_datagram(data, from);
  if (!admitted) (*c)->close();
  touched.push_back(std::move(*c));
}

void Endpoint::version_negotiation(const ngtcp2_version_cid& vc, size_t datagram_size, const Udp::endpoint& from) {
  // Only to datagrams as large as a client's first flight, so we never amplify.
  if (vc.version == 0 || datagram_size < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  std::array<uint8_t, 256> out;
  uint32_t supported[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, supported, 1);
  if (n > 0) send(BytesView(out.data(), static_cast<size_t>(n)), from);
}

void Endpoint::notify_writable(std::shared_ptr<ConnCore> conn) {
  blocked_.push_back(std::move(conn));
  if (waiting_writable_) return;
  waiting_writable_ = true;
  // Weakly: the outbox may keep the call past the endpoint's end, should the io stop first.
  outbox_->when_room([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [self] {
      self->waiting_writable_ = false;
      auto list = std::move(self->blocked_);
      self->blocked_.clear();
      for (auto& c : list) c->room_again();
    });
  });
}

void Endpoint::add_cid(BytesView cid, std::shared_ptr<ConnCore> conn) {
  cids_.try_emplace(std::string(reinterpret_cast<const char*>(cid.data()), cid.size()), std::move(conn));
}

void Endpoint::remove_cid(BytesView cid, const ConnCore* owner) {
  auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(cid.data()), cid.size()));
  if (it != cids_.end() && it->second.get() == owner) cids_.erase(it);
}

}  // namespace kb::p2p::quic
