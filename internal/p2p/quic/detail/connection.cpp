// The connection's life on the strand: creation, datagrams in, packets out, timers, the
// handshake's end and the connection's end.
#include "internal/p2p/quic/detail/connection.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/p2p/quic/detail/callbacks.hpp"
#include "internal/p2p/quic/detail/transport_core.hpp"
#include "internal/p2p/tls/certificate.hpp"

namespace kb::p2p::quic {

namespace {

// Room for the largest datagram we send (the library stays at or below 1452 bytes).
constexpr size_t kMaxDatagram = 1500;
// Views of queued stream data handed to the library per call.
constexpr size_t kMaxViews = 16;
// Send quanta one flush writes before it lets the strand serve others.
constexpr int kMaxBursts = 16;

uint64_t to_ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * NGTCP2_MILLISECONDS; }

ngtcp2_path make_path(const Udp::endpoint& local, const Udp::endpoint& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(local.data());
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(remote.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

Udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  Udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, std::min<size_t>(a.addrlen, sizeof(sockaddr_storage)));
  ep.resize(a.addrlen);
  return ep;
}

void random_cid(ngtcp2_cid& cid, size_t len) {
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
}

ngtcp2_settings make_settings(const QuicConfig& cfg, std::chrono::milliseconds handshake_timeout, ngtcp2_tstamp now) {
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = now;
  st.max_window = cfg.max_conn_window;
  st.max_stream_window = cfg.max_stream_window;
  st.handshake_timeout = to_ns(handshake_timeout);
  // BBR v2 rather than the library's default CUBIC: this library's CUBIC never lets the
  // window grow past 2.89 times the best delivery rate over the smallest round-trip time
  // it ever saw, and on a fast path that time is the quiet first round trips', far below
  // the time under load, so the window stays a fraction of what the path carries.
  st.cc_algo = NGTCP2_CC_ALGO_BBR2;
  return st;
}

ngtcp2_transport_params make_params(const QuicConfig& cfg) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cfg.conn_window;
  p.initial_max_streams_bidi = cfg.max_inbound_streams;
  p.initial_max_streams_uni = 0;  // libp2p uses bidirectional streams only
  p.max_idle_timeout = to_ns(cfg.idle_timeout);
  return p;
}

// A peer's text in our error messages: printable ASCII, short.
std::string printable(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && out.size() < 100; ++i) out += (p[i] >= 0x20 && p[i] < 0x7f) ? char(p[i]) : '?';
  return out;
}

Error peer_closed(const ngtcp2_connection_close_error& ce) {
  std::string reason = ce.reasonlen > 0 ? ": " + printable(ce.reason, ce.reasonlen) : "";
  if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return Error::wrap(fmt::format("quic: connection closed by the peer (code {}){}", ce.error_code, reason), ErrReset);
  }
  if (ce.error_code >= NGTCP2_CRYPTO_ERROR && ce.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
    return Error::wrap(fmt::format("quic: the peer refused the handshake (TLS alert {}){}",
                                   ce.error_code - NGTCP2_CRYPTO_ERROR, reason),
                       ErrReset);
  }
  return Error::wrap(fmt::format("quic: connection closed by the peer (error {:#x}){}", ce.error_code, reason),
                     ErrReset);
}

}  // namespace

ConnCore::ConnCore(const std::shared_ptr<Endpoint>& ep, const Udp::endpoint& remote, bool server, PeerId expected)
    : ep_(ep),
      strand_(ep->strand()),
      local_(ep->local()),
      shared_owner_(ep->shared_state()),
      shared_(*shared_owner_),
      server_(server),
      expected_(std::move(expected)),
      remote_(remote),
      timer_(strand_),
      batch_(UdpIo::kMaxSegments),
      handshake_sig_(strand_, 1) {
  watch_shutdown(strand_);
}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

Result<std::shared_ptr<ConnCore>> ConnCore::client(std::shared_ptr<Endpoint> ep, const Udp::endpoint& remote,
                                                   PeerId expected, std::chrono::milliseconds handshake_timeout) {
  std::shared_ptr<ConnCore> self(new ConnCore(ep, remote, false, std::move(expected)));
  ngtcp2_cid dcid, scid;
  random_cid(dcid, 18);
  random_cid(scid, kCidLen);
  auto path = make_path(ep->local(), remote);
  auto cb = Callbacks::table(false);
  auto st = make_settings(self->shared_.cfg, handshake_timeout, self->now_ts());
  auto params = make_params(self->shared_.cfg);
  int rv = ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr,
                                  self.get());
  if (rv != 0) return fail(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
  if (auto r = self->init_tls(); !r) return fail(r.error());
  self->register_cid(scid);
  self->flush();
  return self;
}

Result<std::shared_ptr<ConnCore>> ConnCore::server(std::shared_ptr<Endpoint> ep, const Udp::endpoint& remote,
                                                   const ngtcp2_pkt_hd& initial) {
  std::shared_ptr<ConnCore> self(new ConnCore(ep, remote, true, PeerId()));
  ngtcp2_cid scid;
  random_cid(scid, kCidLen);
  auto path = make_path(ep->local(), remote);
  auto cb = Callbacks::table(true);
  auto st = make_settings(self->shared_.cfg, self->shared_.cfg.handshake_timeout, self->now_ts());
  auto params = make_params(self->shared_.cfg);
  params.original_dcid = initial.dcid;
  params.stateless_reset_token_present = 1;
  const auto& secret = self->shared_.reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(), &scid) !=
      0) {
    return fail("quic: stateless reset token");
  }
  int rv = ngtcp2_conn_server_new(&self->conn_, &initial.scid, &scid, &path, initial.version, &cb, &st, &params,
                                  nullptr, self.get());
  if (rv != 0) return fail(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
  if (auto r = self->init_tls(); !r) return fail(r.error());
  self->register_cid(scid);
  self->register_cid(initial.dcid);
  return self;
}

ngtcp2_tstamp ConnCore::now_ts() const {
  const Clock::time_point t = shared_.cfg.clock ? shared_.cfg.clock() : Clock::now();
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Result<void> ConnCore::init_tls() {
  conn_ref_ = make_conn_ref(this);
  auto s = shared_.tls->new_session(server_, &conn_ref_);
  if (!s) return fail(s.error());
  tls_ = *s;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

void ConnCore::register_cid(const ngtcp2_cid& cid) {
  BytesView id(cid.data, cid.datalen);
  cids_.emplace_back(id.begin(), id.end());
  if (auto ep = ep_.lock()) ep->add_cid(id, shared_from_this());
}

void ConnCore::deregister() {
  if (auto ep = ep_.lock()) {
    for (const auto& c : cids_) ep->remove_cid(BytesView(reinterpret_cast<const uint8_t*>(c.data()), c.size()), this);
    ep->keep_closed(cids_, std::move(close_packet_));
  }
  cids_.clear();
}

int ConnCore::check_peer(gnutls_session_t session) {
  auto chain = peer_certificates(session);
  auto key = verify_certificate_chain(chain);
  if (!key) {
    tls_error_ = Error::wrap("quic: peer certificate refused: " + key.error().message(), key.error());
    return -1;
  }
  auto id = PeerId::from_public_key(*key);
  if (!server_ && !expected_.empty() && id != expected_) {
    tls_error_ = Error::wrap(fmt::format("quic: dialled {} but reached {}: {}", expected_.to_base58(), id.to_base58(),
                                         ErrPeerIdMismatch.message()),
                             ErrPeerIdMismatch);
    return -1;
  }
  std::lock_guard lk(mu_);
  peer_ = id;
  remote_key_ = *key;
  return 0;
}

// ---- datagrams in ----

void ConnCore::on_datagram(BytesView data, const Udp::endpoint& from) {
  if (ended_) return;
  auto path = make_path(local_, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  after_read();
}

void ConnCore::after_read() {
  if (!handshake_reported_ && ngtcp2_conn_get_handshake_completed(conn_)) {
    handshake_reported_ = true;
    on_handshake_done();
    if (ended_) return;
  }
  if (remote_streams_closed_ > 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, remote_streams_closed_);
    remote_streams_closed_ = 0;
  }
}

void ConnCore::sample_rtt() {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  rtt_sampled_ = stat.first_rtt_sample_ts != UINT64_MAX;
  if (rtt_sampled_) rtt_ns_.store(static_cast<int64_t>(stat.smoothed_rtt));
}

void ConnCore::on_handshake_done() {
  if (!alpn_agreed(tls_, shared_.tls->alpn())) {
    abort(Error(fmt::format("quic: the peer does not speak \"{}\"", shared_.tls->alpn())), false);
    return;
  }
  bool proven;
  {
    std::lock_guard lk(mu_);
    proven = !peer_.empty();
    handshake_ = proven ? Handshake::done : Handshake::failed;
  }
  if (!proven) {  // cannot happen with a required certificate; never hand out an unproven peer
    abort(Error("quic: the peer proved no identity"), false);
    return;
  }
  poke(handshake_sig_);
  // Keep-alive pings at half the idle time-out both sides agreed on.
  uint64_t idle = to_ns(shared_.cfg.idle_timeout);
  if (const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_); rp && rp->max_idle_timeout > 0) {
    idle = std::min(idle, rp->max_idle_timeout);
  }
  if (idle > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, idle / 2);
  if (!server_) return;
  end_pending();
  auto t = shared_.transport.lock();
  if (!t) {
    abort(ErrClosed, true);
    return;
  }
  t->deliver(result());
}

void ConnCore::handle_error(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ce;
      ngtcp2_conn_get_connection_close_error(conn_, &ce);
      finish(peer_closed(ce));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      finish(Error::wrap("quic: connection idle too long", ErrReset));
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish(Error::wrap("quic: handshake timed out", ErrTimeout));
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish(Error::wrap("quic: connection dropped", ErrReset));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
  }
  send_close(ce);
  if (tls_error_) {
    finish(*tls_error_);
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    finish(
        Error::wrap(fmt::format("quic: TLS handshake failed (alert {})", ngtcp2_conn_get_tls_alert(conn_)), ErrReset));
  } else {
    finish(Error::wrap(fmt::format("quic: {}", ngtcp2_strerror(liberr)), ErrReset));
  }
}

void ConnCore::abort(const Error& why, bool app) {
  if (ended_) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    if (app) ngtcp2_connection_close_error_set_application_error(&ce, 0, nullptr, 0);
    send_close(ce);
  }
  finish(why);
}

void ConnCore::refused() {
  if (!dialing(remote_)) return;
  finish(Error::from_code("connect", std::error_code(ECONNREFUSED, std::system_category())));
}

void ConnCore::end_pending() {
  admission_.reset();
  if (!counted_pending_) return;
  counted_pending_ = false;
  if (auto t = shared_.transport.lock()) t->handshake_ended();
}

bool ConnCore::reset_by(BytesView data) {
  constexpr size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
  if (ended_ || data.size() < NGTCP2_MIN_STATELESS_RESET_RANDLEN + kTokenLen) return false;
  const BytesView token = data.last(kTokenLen);
  std::vector<ngtcp2_cid_token> ids(ngtcp2_conn_get_num_active_dcid(conn_));
  ids.resize(ngtcp2_conn_get_active_dcid(conn_, ids.data()));
  for (const auto& id : ids) {
    if (!id.token_present) continue;
    uint8_t diff = 0;  // in constant time: the token is the peer's secret
    for (size_t i = 0; i < kTokenLen; ++i) diff |= static_cast<uint8_t>(id.token[i] ^ token[i]);
    if (diff != 0) continue;
    finish(Error::wrap("quic: connection reset by the peer (it no longer has the connection)", ErrReset));
    return true;
  }
  return false;
}

void ConnCore::send_close(const ngtcp2_connection_close_error& ce) {
  std::array<uint8_t, kMaxDatagram> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ce, now_ts());
  auto ep = ep_.lock();
  if (n <= 0) return;
  close_packet_.assign(buf.data(), buf.data() + n);
  if (ep) ep->send(close_packet_, to_endpoint(ps.path.remote));
}

void ConnCore::finish(const Error& why) {
  if (ended_) return;
  ended_ = true;
  timer_.cancel();
  deregister();
  end_pending();
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      close_error_ = why;
    }
    if (handshake_ == Handshake::pending) handshake_ = Handshake::failed;
    for (auto& [id, s] : streams_) {
      poke(s->readable);
      poke(s->writable);
    }
    for (auto& s : accept_queue_) {
      poke(s->readable);
      poke(s->writable);
    }
    accept_waiters_.wake_all();
    open_waiters_.wake_all();
  }
  poke(handshake_sig_);
  streams_.clear();
}

// ---- packets out ----

void ConnCore::send_run(Bytes& buf, size_t size, size_t segment, const Udp::endpoint& to) {
  auto ep = ep_.lock();
  if (!ep) return;  // the socket is gone: the datagrams are lost, as on the network
  if (ep->send_buffer(buf, size, to, segment)) return;
  if (!waiting_room_) {
    waiting_room_ = true;
    ep->notify_writable(shared_from_this());
  }
}

void ConnCore::room_again() {
  waiting_room_ = false;
  flush();
}

void ConnCore::flush() {
  for (auto& s : wake_readers_) poke(s->readable);
  wake_readers_.clear();
  if (ended_) return;
  kicked_.store(false);
  apply_stream_commands();
  apply_credits();
  sample_rtt();  // once for all the datagrams read since the last flush
  if (waiting_room_) return;
  // A deadline already passed is served here too, not by the timer alone: while datagrams
  // keep coming, its handler can fall far behind them, and loss recovery with it.
  if (!serve_expiry()) return;
  // Bursts of one send quantum each, back to back while pacing allows the next at once.
  for (int burst = 0; burst < kMaxBursts; ++burst) {
    bool more = write_streams();
    if (ended_) return;
    if (!more || waiting_room_) break;
    if (ngtcp2_conn_get_expiry(conn_) > now_ts()) break;  // the timer sends the next burst
    if (!serve_expiry()) return;
  }
  arm_timer();
}

bool ConnCore::write_streams() {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn_), kMaxDatagram);
  size_t sent_bytes = 0;
  bool quantum_full = false;
  const SendBatch::Emit emit = [this](Bytes& buf, size_t size, size_t segment, const Udp::endpoint& to) {
    send_run(buf, size, segment, to);
  };

  std::deque<std::shared_ptr<StreamState>> work, later;
  {
    std::lock_guard lk(mu_);
    work.swap(sendable_);
    for (auto& s : work) s->send_queued = false;
  }
  std::array<BytesView, kMaxViews> views;
  std::array<ngtcp2_vec, kMaxViews> vecs;

  // The stream whose bytes the next packet takes, and their views. A stream that keeps
  // the packets coming while no other waits stays here between packets.
  std::shared_ptr<StreamState> s;
  size_t nvec = 0;
  uint64_t gathered = 0;
  bool fin = false;
  // Under mu_: the views of what `st` has to send; false when it has nothing.
  auto gather = [&](const StreamState& st) {
    const bool want_fin = st.fin_queued && !st.fin_sent;
    if (st.gone || st.write_reset || st.local_reset) return false;
    if (!st.send.has_unsent() && !want_fin) return false;
    nvec = st.send.unsent(views);
    gathered = 0;
    for (size_t i = 0; i < nvec; ++i) {
      vecs[i] = ngtcp2_vec{const_cast<uint8_t*>(views[i].data()), views[i].size()};
      gathered += views[i].size();
    }
    fin = want_fin && gathered == st.send.end() - st.send.sent();
    return true;
  };

  for (int guard = 0; guard < 1 << 16; ++guard) {
    while (!s && !work.empty()) {
      auto cand = std::move(work.front());
      work.pop_front();
      std::lock_guard lk(mu_);
      if (gather(*cand)) s = std::move(cand);
    }

    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s) flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    // The library keeps building a packet across calls that end in NGTCP2_ERR_WRITE_MORE:
    // they all get the same room, as next() gives until a packet is committed.
    auto room = batch_.next(kMaxDatagram, emit);
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, room.data(), room.size(), &ndatalen, flags, s ? s->id : -1,
                                       s ? vecs.data() : nullptr, s ? nvec : 0, ts);
    bool more_left = false, keep = false;
    if (s) {
      std::lock_guard lk(mu_);
      if (ndatalen >= 0) {
        s->send.mark_sent(static_cast<uint64_t>(ndatalen));
        if (fin && static_cast<uint64_t>(ndatalen) == gathered) s->fin_sent = true;
      }
      more_left = s->send.has_unsent() || (s->fin_queued && !s->fin_sent);
      // A packet went out and no other stream waits: the next one is this stream's too.
      keep = n > 0 && more_left && work.empty() && gather(*s);
    }
    if (n < 0) {
      auto st = std::exchange(s, nullptr);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (more_left) work.push_back(std::move(st));
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        later.push_back(std::move(st));
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        std::lock_guard lk(mu_);
        st->write_reset = true;
        st->send.abandon();
        poke(st->writable);
        continue;
      }
      handle_error(static_cast<int>(n));
      return false;
    }
    if (s && !keep) {
      if (more_left) work.push_back(std::move(s));
      s.reset();
    }
    if (n == 0) break;  // nothing more to send, or the congestion window is full
    batch_.commit(static_cast<size_t>(n), to_endpoint(ps.path.remote), emit);
    if (waiting_room_) break;
    sent_bytes += static_cast<size_t>(n);
    if (sent_bytes >= quantum) {
      quantum_full = true;
      break;
    }
  }
  if (s) work.push_front(std::move(s));  // kept for a packet the loop did not write
  batch_.finish(emit);
  // Pacing needs a round-trip time. Before the first sample the library paces by its
  // initial guess (333 ms), which holds a connection's second flight back by some 20 ms
  // whatever the path; those flights are bounded by the initial congestion window and
  // the anti-amplification limit instead.
  if (rtt_sampled_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);

  std::lock_guard lk(mu_);
  for (auto* list : {&work, &later}) {
    for (auto& s : *list) {
      if (!s->send_queued) {
        s->send_queued = true;
        sendable_.push_back(s);
      }
    }
  }
  return quantum_full;
}

void ConnCore::arm_timer() {
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  // A wait that ends no later than the next expiry serves as it is: should it end early,
  // on_timer finds nothing due and waits again. Moving it costs a wake-up of its own (the
  // cancelled wait), and the expiry moves with nearly every packet.
  if (exp >= armed_) return;
  armed_ = exp;
  // The wait is measured from now rather than set at an instant: QUIC's clock may be
  // another than the timer's.
  const ngtcp2_tstamp now = now_ts();
  auto fire = [self = shared_from_this(), exp] {
    if (self->armed_ != exp) return;
    self->armed_ = UINT64_MAX;
    self->on_timer();
  };
  if (exp <= now) {
    // Due already: served after what the strand holds, without setting the system's
    // timer (a system call each time, then another once it fired). The wait still set
    // for a later expiry ends unheeded.
    asio::post(strand_, std::move(fire));
    return;
  }
  timer_.expires_after(std::chrono::nanoseconds(exp - now));
  timer_.async_wait([fire = std::move(fire)](boost::system::error_code ec) {
    if (!ec) fire();
  });
}

void ConnCore::on_timer() {
  if (ended_) return;
  if (!serve_expiry()) return;
  flush();
}

bool ConnCore::serve_expiry() {
  const ngtcp2_tstamp now = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) > now) return true;
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
    handle_error(rv);
    return false;
  }
  return true;
}

// ---- the handshake and the connection, for users ----

Task<Result<void>> ConnCore::wait_handshake(Clock::time_point deadline) {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (handshake_ == Handshake::done && !closed_) co_return Result<void>{};
      if (handshake_ == Handshake::failed || closed_) co_return std::unexpected(closed_error());
    }
    if (Clock::now() >= deadline) co_return std::unexpected(ErrTimeout);
    if (!co_await wait_for(self, handshake_sig_, deadline)) co_return fail("quic: dial cancelled");
  }
}

void ConnCore::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    close_error_ = Error::wrap("quic: connection closed", ErrReset);
    for (auto& s : accept_queue_) poke(s->readable);
    accept_waiters_.wake_all();
    open_waiters_.wake_all();
  }
  poke(handshake_sig_);
  asio::post(strand_,
             [self = shared_from_this()] { self->abort(Error::wrap("quic: connection closed", ErrReset), true); });
}

bool ConnCore::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::optional<std::chrono::nanoseconds> ConnCore::rtt() const {
  int64_t v = rtt_ns_.load();
  if (v < 0) return std::nullopt;
  return std::chrono::nanoseconds(v);
}

Error ConnCore::closed_error() const { return close_error_; }

void ConnCore::kick() {
  if (kicked_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

}  // namespace kb::p2p::quic
