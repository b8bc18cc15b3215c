#include "internal/p2p/host/quic_transport.hpp"

namespace kb::p2p {

HostQuicTransport::HostQuicTransport(Executor ex, const PrivateKey& identity, std::function<QuicConfig()> config)
    : ex_(std::move(ex)), identity_(identity), config_(std::move(config)) {}

bool HostQuicTransport::can_dial(const Multiaddr& addr) const { return quic_can_dial(addr); }

Result<std::shared_ptr<QuicTransport>> HostQuicTransport::endpoint() {
  std::lock_guard lk(mu_);
  if (endpoint_) return endpoint_;
  if (closed_) return fail(Error::wrap("host closed", ErrClosed));
  auto t = QuicTransport::create(ex_, identity_, {}, config_());
  if (!t) return fail(t.error());
  endpoint_ = *t;
  return endpoint_;
}

std::shared_ptr<QuicTransport> HostQuicTransport::made() const {
  std::lock_guard lk(mu_);
  return endpoint_;
}

void HostQuicTransport::discard() {
  std::lock_guard lk(mu_);
  endpoint_.reset();
}

Result<Multiaddr> HostQuicTransport::listen(const Multiaddr& addr) {
  auto t = endpoint();
  if (!t) return fail(t.error());
  return (*t)->listen(addr);
}

void HostQuicTransport::close() {
  std::shared_ptr<QuicTransport> t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    t = endpoint_;
  }
  if (t) t->close();
}

Task<Result<DialedConnection>> HostQuicTransport::dial(DialRequest req) {
  auto t = endpoint();
  if (!t) co_return std::unexpected(t.error());
  auto qc = co_await (*t)->dial(req.addr, req.peer, req.timeout);
  if (!qc) co_return std::unexpected(qc.error());
  Upgraded up{qc->peer, std::move(qc->remote_key), "/tls/1.0.0", "", std::move(qc->conn)};
  co_return DialedConnection{std::move(up), std::move(qc->local_addr), std::move(qc->remote_addr), "quic-v1", false};
}

}  // namespace kb::p2p
