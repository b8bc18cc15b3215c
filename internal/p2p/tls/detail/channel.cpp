#include "internal/p2p/tls/detail/channel.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gnutls/x509.h>

#include "internal/p2p/shared_work.hpp"
#include "internal/p2p/tls/tls.hpp"

namespace kb::p2p::tls {

namespace {

// Raw reads after a quiet spell go into a small buffer, which is all an idle channel
// keeps; each read that fills its room doubles it, up to the bulk size, so a peer that
// sends in bulk is read many records at a time.
constexpr size_t kIdleReadBuffer = 4 * 1024;
constexpr size_t kBulkReadBuffer = 1024 * 1024;
// Raw reads smaller than this mean the bulk is over.
constexpr size_t kLightRead = 32 * 1024;
// Plaintext encrypted into one raw write: as much as the muxer hands over at once.
constexpr size_t kWriteBatch = 256 * 1024;
// Raw writes smaller than this mean the bulk is over: the large buffer goes.
constexpr size_t kLightWrite = 16 * 1024;
// A TLS 1.3 record: at most this much plaintext, and this much more on the wire (header,
// content type, AEAD tag); only for sizing buffers ahead.
constexpr size_t kMaxRecordPlaintext = 16 * 1024;
constexpr size_t kRecordOverhead = 5 + 1 + 16;
// What reading may queue for the next write (key update answers); a peer that makes us
// queue more is abusing the channel.
constexpr size_t kMaxQueuedOutput = 64 * 1024;

bool would_block(ssize_t rc) { return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED; }

gnutls_datum_t datum(BytesView b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

Error step_failed(std::string_view step, const Error& cause) {
  return Error::wrap("tls handshake: " + std::string(step) + ": " + cause.message(), cause);
}

Error gnutls_error(std::string_view what, int rc) { return Error(std::string(what) + ": " + gnutls_strerror(rc)); }

// Resets the raw stream when the handshake ends any other way than with a secured channel.
struct ResetUnlessSecured {
  Stream& raw;
  bool secured = false;
  ~ResetUnlessSecured() {
    if (!secured) raw.reset();
  }
};

}  // namespace

Channel::Channel(std::shared_ptr<Stream> raw, ChannelConfig cfg) : raw_(std::move(raw)), cfg_(std::move(cfg)) {}

Channel::~Channel() {
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<Channel>> Channel::create(std::shared_ptr<Stream> raw, ChannelConfig cfg) {
  std::shared_ptr<Channel> ch(new Channel(std::move(raw), std::move(cfg)));
  if (auto r = ch->init(); !r) return fail(r.error());
  return ch;
}

Result<void> Channel::init() {
  bool server = cfg_.role == Role::Server;
  // No tickets: a resumed session would skip the certificates that prove the peer.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS;
  if (int rc = gnutls_init(&session_, flags); rc < 0) return fail(gnutls_error("tls: session", rc));
  if (int rc = gnutls_certificate_allocate_credentials(&cred_); rc < 0) {
    return fail(gnutls_error("tls: credentials", rc));
  }
  if (cfg_.cert) {
    gnutls_datum_t cert = datum(cfg_.cert->cert_der);
    gnutls_datum_t key = datum(cfg_.cert->key_der);
    int rc = gnutls_certificate_set_x509_key_mem2(cred_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rc < 0) return fail(gnutls_error("tls: load certificate", rc));
  }
  if (int rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); rc < 0) {
    return fail(gnutls_error("tls: credentials", rc));
  }
  if (int rc = gnutls_priority_set_direct(session_, cfg_.priority.c_str(), nullptr); rc < 0) {
    return fail(gnutls_error("tls: priority", rc));
  }
  if (server) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session_, &Channel::verify_peer);
  gnutls_session_set_ptr(session_, this);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &Channel::push);
  gnutls_transport_set_pull_function(session_, &Channel::pull);
  gnutls_transport_set_pull_timeout_function(session_, &Channel::pull_timeout);
  // The caller bounds the handshake in time; GnuTLS keeps no clock of its own.
  gnutls_handshake_set_timeout(session_, 0);
  if (!cfg_.alpn.empty()) {
    for (const auto& p : cfg_.alpn) {
      alpn_datums_.push_back(datum(BytesView(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
    }
    unsigned alpn_flags = server ? GNUTLS_ALPN_MANDATORY : 0;
    if (int rc = gnutls_alpn_set_protocols(session_, alpn_datums_.data(), alpn_datums_.size(), alpn_flags); rc < 0) {
      return fail(gnutls_error("tls: alpn", rc));
    }
  }
  return {};
}

// ---- transport callbacks (called by GnuTLS, so always under mu_) ----------------------

ssize_t Channel::push(gnutls_transport_ptr_t p, const void* data, size_t len) {
  auto* self = static_cast<Channel*>(p);
  const auto* bytes = static_cast<const uint8_t*>(data);
  self->push_to_->insert(self->push_to_->end(), bytes, bytes + len);
  return static_cast<ssize_t>(len);
}

ssize_t Channel::pull(gnutls_transport_ptr_t p, void* data, size_t len) {
  auto* self = static_cast<Channel*>(p);
  size_t have = self->in_end_ - self->in_begin_;
  if (have == 0) {
    if (self->in_eof_) return 0;
    gnutls_transport_set_errno(self->session_, EAGAIN);
    return -1;
  }
  size_t n = std::min(len, have);
  std::memcpy(data, self->in_.get() + self->in_begin_, n);
  self->pulled_.advance(BytesView(self->in_.get() + self->in_begin_, n));
  self->in_begin_ += n;
  return static_cast<ssize_t>(n);
}

int Channel::pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
  auto* self = static_cast<Channel*>(p);
  return self->in_eof_ || self->in_begin_ < self->in_end_ ? 1 : 0;
}

// In place of PKI: the peer's chain must carry a host key that signed its certificate
// key; a client also checks that key against the peer it dialled.
int Channel::verify_peer(gnutls_session_t session) {
  auto* self = static_cast<Channel*>(gnutls_session_get_ptr(session));
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<Bytes> chain;
  for (unsigned int i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  auto key = verify_certificate_chain(chain);
  if (!key) {
    self->verify_error_ = key.error();
    return -1;
  }
  if (self->cfg_.role == Role::Client && !self->cfg_.expected.empty() && !self->cfg_.expected.matches(*key)) {
    self->verify_error_ = ErrPeerIdMismatch;
    return -1;
  }
  self->remote_key_ = std::move(*key);
  return 0;
}

// ---- pumps ---------------------------------------------------------------------------

Task<Result<void>> Channel::flush() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (out_.empty()) break;
      write_buf_.swap(out_);
      out_.clear();
      queued_by_reading_ = 0;
    }
    auto w = co_await raw_->write(write_buf_);
    // Out of bulk: no large buffer stays.
    if (write_buf_.size() < kLightWrite && write_buf_.capacity() > kLightWrite) {
      WireBytes().swap(write_buf_);
    } else {
      write_buf_.clear();
    }
    if (!w) co_return w;
  }
  co_return Result<void>{};
}

std::span<uint8_t> Channel::input_room() {
  size_t have = in_end_ - in_begin_;
  size_t want = in_size_;
  if (last_fill_full_) {
    want = std::min(2 * want, kBulkReadBuffer);
  } else if (have == 0 && last_fill_ < kLightRead) {
    want = kIdleReadBuffer;
  }
  want = std::max({want, kIdleReadBuffer, have + kIdleReadBuffer});
  if (want != in_size_) {
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[want]);
    if (have > 0) std::memcpy(fresh.get(), in_.get() + in_begin_, have);
    in_ = std::move(fresh);
    in_size_ = want;
  } else if (in_begin_ > 0 && have > 0) {
    std::memmove(in_.get(), in_.get() + in_begin_, have);
  }
  in_begin_ = 0;
  in_end_ = have;
  return {in_.get() + in_end_, in_size_ - in_end_};
}

// The raw read goes straight into the input buffer: GnuTLS pulls from there.
Task<Result<void>> Channel::fill() {
  std::span<uint8_t> room;
  {
    std::lock_guard lk(mu_);
    room = input_room();
  }
  auto n = co_await raw_->read_some(room);
  std::lock_guard lk(mu_);
  if (!n) {
    if (!n.error().is(ErrEof)) co_return fail(n.error());
    in_eof_ = true;
    co_return Result<void>{};
  }
  in_end_ += *n;
  last_fill_ = *n;
  last_fill_full_ = *n == room.size();
  co_return Result<void>{};
}

// ---- handshake -----------------------------------------------------------------------

Error Channel::handshake_error(int rc) {
  if (verify_error_) return *verify_error_;
  std::lock_guard lk(mu_);
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    const char* name = gnutls_alert_get_name(gnutls_alert_get(session_));
    return Error(std::string("tls handshake: peer sent alert: ") + (name ? name : "unknown"));
  }
  return gnutls_error("tls handshake", rc);
}

Task<Result<void>> Channel::handshake() {
  for (;;) {
    int rc;
    {
      std::lock_guard lk(mu_);
      rc = gnutls_handshake(session_);
    }
    if (rc == GNUTLS_E_SUCCESS || would_block(rc) || rc == GNUTLS_E_WARNING_ALERT_RECEIVED) {
      if (auto f = co_await flush(); !f) co_return fail(step_failed("send", f.error()));
      if (rc == GNUTLS_E_SUCCESS) {
        auto done = finish_handshake();
        if (done) handshake_done_ = true;
        co_return done;
      }
      if (rc == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
      if (auto r = co_await fill(); !r) co_return fail(step_failed("receive", r.error()));
      continue;
    }
    Error e = handshake_error(rc);
    bool tell_peer;
    {
      std::lock_guard lk(mu_);
      tell_peer = rc != GNUTLS_E_FATAL_ALERT_RECEIVED && !in_eof_;
      if (tell_peer) gnutls_alert_send_appropriate(session_, rc);
    }
    // The alert tells the peer why; it is best effort, the stream is reset anyway.
    if (tell_peer) (void)co_await flush();
    co_return fail(std::move(e));
  }
}

Result<void> Channel::finish_handshake() {
  std::lock_guard lk(mu_);
  if (gnutls_protocol_get_version(session_) != GNUTLS_TLS1_3) return fail("tls handshake: not TLS 1.3");
  if (!remote_key_) return fail("tls handshake: peer presented no certificate");
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (alpn_.empty() && cfg_.role == Role::Server) return fail("tls handshake: no application protocol agreed");
  if (!alpn_.empty() && std::ranges::find(cfg_.alpn, alpn_) == cfg_.alpn.end()) {
    return fail("tls handshake: peer chose an application protocol we did not offer");
  }
  return {};
}

// ---- the secured stream --------------------------------------------------------------

Error Channel::fail_read(Error e) {
  read_error_ = Error::wrap(e.message(), ErrReset);
  reset();
  return *read_error_;
}

ssize_t Channel::receive(std::span<uint8_t> buf, size_t& got) {
  bool share = pool_ && handshake_done_;
  for (;;) {
    // A bulk of whole records is opened with a helper once GnuTLS holds nothing of its
    // own: at most one record after a raw read, the one that read completed.
    if (share && in_end_ - in_begin_ >= RecordOpener::kMinShared && buf.size() - got >= RecordOpener::kMinShared &&
        pulled_.at_boundary() && gnutls_record_check_pending(session_) == 0) {
      auto opened =
          opener_.open(session_, pool_, BytesView(in_.get() + in_begin_, in_end_ - in_begin_), buf.subspan(got));
      in_begin_ += opened.wire;
      got += opened.plain;
      shared_records_ += opened.records;
      if (got == buf.size()) return 1;
      // GnuTLS alone goes on with whatever stopped the batch.
      share = false;
    }
    size_t before = out_.size();
    ssize_t n = gnutls_record_recv(session_, buf.data() + got, buf.size() - got);
    queued_by_reading_ += out_.size() - before;
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n != GNUTLS_E_WARNING_ALERT_RECEIVED) {
      return n;
    }
    // A full buffer ends the batch, and so does a queue the caller must look at.
    if (got == buf.size() || queued_by_reading_ > kMaxQueuedOutput) return 1;
  }
}

Error Channel::receive_error(ssize_t rc) {
  if (rc == 0) {
    read_eof_ = true;  // the peer's close_notify
    return ErrEof;
  }
  if (rc == GNUTLS_E_PREMATURE_TERMINATION) return fail_read(Error("tls: connection ended without close_notify"));
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    const char* name;
    {
      std::lock_guard lk(mu_);
      name = gnutls_alert_get_name(gnutls_alert_get(session_));
    }
    return fail_read(Error(std::string("tls: peer sent alert: ") + (name ? name : "unknown")));
  }
  return fail_read(gnutls_error("tls: receive", static_cast<int>(rc)));
}

// One read takes every record already here that fits, not just the first.
Task<Result<size_t>> Channel::read_some(std::span<uint8_t> buf) {
  if (read_error_) co_return fail(*read_error_);
  if (read_eof_) co_return fail(ErrEof);
  if (broken_) co_return fail(ErrReset);
  if (buf.empty()) co_return 0;
  if (!pool_checked_) {
    pool_ = helper_pool(co_await asio::this_coro::executor);
    pool_checked_ = true;
  }
  for (;;) {
    size_t got = 0;
    ssize_t rc;
    size_t queued;
    {
      std::lock_guard lk(mu_);
      rc = held_rc_ ? *std::exchange(held_rc_, std::nullopt) : receive(buf, got);
      queued = queued_by_reading_;
    }
    if (queued > kMaxQueuedOutput) co_return fail(fail_read(Error("tls: peer makes us queue too many records")));
    if (got > 0) {
      // Whatever stopped the batch (an end, a fault) comes after these bytes.
      if (rc <= 0 && !would_block(rc)) held_rc_ = rc;
      co_return got;
    }
    if (!would_block(rc)) co_return fail(receive_error(rc));
    if (auto f = co_await fill(); !f) co_return fail(f.error());
  }
}

Task<Result<void>> Channel::write(BytesView data) {
  if (broken_) co_return fail(ErrReset);
  if (write_closed_) co_return fail(ErrClosed);
  while (!data.empty()) {
    ssize_t rc = 0;
    {
      std::lock_guard lk(mu_);
      for (size_t batched = 0; !data.empty() && batched < kWriteBatch;) {
        rc = gnutls_record_send(session_, data.data(), std::min(data.size(), kWriteBatch - batched));
        if (rc < 0) break;
        data = data.subspan(static_cast<size_t>(rc));
        batched += static_cast<size_t>(rc);
      }
    }
    if (rc < 0) {
      reset();
      co_return fail(Error::wrap(gnutls_error("tls: send", static_cast<int>(rc)).message(), ErrReset));
    }
    if (auto f = co_await flush(); !f) co_return f;
  }
  co_return Result<void>{};
}

// Records of the same size as write makes them.
Result<void> Channel::seal(BytesView data, WireBytes& wire) {
  if (broken_) return fail(ErrReset);
  if (data.empty()) return {};
  const size_t at = wire.size();
  ssize_t rc = 0;
  {
    std::lock_guard lk(mu_);
    if (sealing_closed_) return fail(ErrClosed);
    // What reading made GnuTLS queue (a key update answer) was made before these records.
    if (!out_.empty()) {
      wire.insert(wire.end(), out_.begin(), out_.end());
      out_.clear();
      queued_by_reading_ = 0;
    }
    // One allocation at most for this seal's records; growing by doubling, so that a
    // batch sealed into in many pieces is not copied anew for each.
    const size_t records = (data.size() + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext;
    const size_t need = wire.size() + data.size() + records * kRecordOverhead;
    if (wire.capacity() < need) wire.reserve(std::max(need, 2 * wire.capacity()));
    push_to_ = &wire;
    while (!data.empty()) {
      rc = gnutls_record_send(session_, data.data(), std::min(data.size(), kWriteBatch));
      if (rc < 0) break;
      data = data.subspan(static_cast<size_t>(rc));
    }
    push_to_ = &out_;
  }
  if (rc < 0) {
    wire.resize(at);
    reset();
    return fail(Error::wrap(gnutls_error("tls: send", static_cast<int>(rc)).message(), ErrReset));
  }
  return {};
}

Task<Result<void>> Channel::write_sealed(BytesView wire) {
  if (broken_) co_return fail(ErrReset);
  co_return co_await raw_->write(wire);
}

Task<Result<void>> Channel::close_write() {
  if (broken_) co_return fail(ErrReset);
  if (write_closed_) co_return Result<void>{};
  write_closed_ = true;
  int rc;
  {
    std::lock_guard lk(mu_);
    sealing_closed_ = true;
    rc = gnutls_bye(session_, GNUTLS_SHUT_WR);  // queues close_notify
  }
  if (rc < 0) {
    reset();
    co_return fail(Error::wrap(gnutls_error("tls: close", rc).message(), ErrReset));
  }
  if (auto f = co_await flush(); !f) co_return f;
  co_return co_await raw_->close_write();
}

Task<void> Channel::close() {
  (void)co_await close_write();
  co_await raw_->close();
}

void Channel::reset() {
  broken_ = true;
  raw_->reset();
}

// ---- entry ---------------------------------------------------------------------------

Task<Result<SecureConn>> secure_channel(std::shared_ptr<Stream> raw, ChannelConfig cfg) {
  ResetUnlessSecured guard{*raw};
  auto ch = Channel::create(raw, std::move(cfg));
  if (!ch) co_return fail(ch.error());
  if (auto r = co_await (*ch)->handshake(); !r) co_return fail(r.error());
  SecureConn conn;
  conn.remote_key = (*ch)->remote_key();
  conn.remote_peer = PeerId::from_public_key(conn.remote_key);
  if (!(*ch)->alpn().empty() && (*ch)->alpn() != kTlsAlpn) conn.remote_muxers.push_back((*ch)->alpn());
  conn.stream = std::move(*ch);
  guard.secured = true;
  co_return conn;
}

}  // namespace kb::p2p::tls
