#include "internal/p2p/quic/detail/transport_core.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "internal/p2p/quic/detail/connection.hpp"

// g++ 12 at -O1 takes Asio's coroutine frame allocation (aligned_alloc, released by the
// frame's own operator delete) for a mismatched pair; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::p2p::quic {

namespace {

Task<Result<std::shared_ptr<ConnCore>>> start_dial(std::shared_ptr<Endpoint> ep, Udp::endpoint target, PeerId expected,
                                                   std::chrono::milliseconds timeout) {
  if (ep->closed()) co_return std::unexpected(Error::wrap("quic: transport closed", ErrClosed));
  co_return ConnCore::client(std::move(ep), target, std::move(expected), timeout);
}

bool usable_for(const Endpoint& ep, const Udp::endpoint& target) {
  const auto& bound = ep.local().address();
  if (bound.is_v4() != target.address().is_v4()) return false;
  return bound.is_unspecified() || bound.is_loopback() == target.address().is_loopback();
}

Error dial_error(const Multiaddr& addr, const Error& cause) {
  return Error::wrap(fmt::format("quic: dial {}: {}", addr.to_string(), cause.message()), cause);
}

Result<std::shared_ptr<Endpoint>> open_listener(const Executor& ex, const std::shared_ptr<const Shared>& shared,
                                                const Multiaddr& addr) {
  auto bind = quic_endpoint(addr, false);
  Result<std::shared_ptr<Endpoint>> ep = fail(bind ? Error() : bind.error());
  if (bind) ep = Endpoint::open(ex, shared, *bind, true);
  if (!ep)
    return fail(Error::wrap(fmt::format("quic: listen {}: {}", addr.to_string(), ep.error().message()), ep.error()));
  return ep;
}

}  // namespace

Result<std::shared_ptr<TransportCore>> TransportCore::create(Executor ex, const PrivateKey& identity,
                                                             const std::vector<Multiaddr>& listen, QuicConfig cfg) {
  auto tls = TlsContext::create(identity, cfg.alpn, cfg.certificate);
  if (!tls) return fail(tls.error());
  auto shared = std::make_shared<Shared>();
  shared->cfg = std::move(cfg);
  shared->tls = std::move(*tls);
  gnutls_rnd(GNUTLS_RND_KEY, shared->reset_secret.data(), shared->reset_secret.size());
  auto core = std::make_shared<TransportCore>(ex, shared);
  shared->transport = core;

  std::vector<std::shared_ptr<Endpoint>> eps;
  for (const auto& addr : listen) {
    auto ep = open_listener(ex, shared, addr);
    if (!ep) {
      for (auto& e : eps) e->close();
      return fail(ep.error());
    }
    eps.push_back(std::move(*ep));
  }
  for (auto& e : eps) e->start();
  core->listeners_ = std::move(eps);
  return core;
}

Result<Multiaddr> TransportCore::listen(const Multiaddr& addr) {
  auto ep = open_listener(ex_, shared_, addr);
  if (!ep) return fail(ep.error());
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      listeners_.push_back(*ep);
      (*ep)->start();
      return quic_multiaddr((*ep)->local());
    }
  }
  (*ep)->close();
  return fail(Error::wrap("quic: transport closed", ErrClosed));
}

std::vector<Multiaddr> TransportCore::listen_addrs() const {
  std::lock_guard lk(mu_);
  std::vector<Multiaddr> out;
  for (const auto& e : listeners_) out.push_back(quic_multiaddr(e->local()));
  return out;
}

Result<std::shared_ptr<Endpoint>> TransportCore::endpoint_for(const Udp::endpoint& target) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(Error::wrap("quic: transport closed", ErrClosed));
  std::shared_ptr<Endpoint> best;
  for (const auto& e : listeners_) {
    if (!usable_for(*e, target)) continue;
    if (!best || e->local().address().is_unspecified()) best = e;
  }
  if (best) return best;
  auto& own = target.address().is_v4() ? dial_v4_ : dial_v6_;
  if (!own) {
    auto any = target.address().is_v4() ? Udp::endpoint(Udp::v4(), 0) : Udp::endpoint(Udp::v6(), 0);
    auto ep = Endpoint::open(ex_, shared_, any, false);
    if (!ep) return fail(Error::wrap("quic: dial socket: " + ep.error().message(), ep.error()));
    own = std::move(*ep);
    own->start();
  }
  return own;
}

Task<Result<QuicConnResult>> TransportCore::dial(Multiaddr addr, PeerId expected, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto target = quic_endpoint(addr, true);
  if (!target) co_return std::unexpected(target.error());
  if (auto [rest, id] = addr.split_peer(); id) {
    auto named = PeerId::from_bytes(*id);
    if (!named) co_return std::unexpected(dial_error(addr, named.error()));
    if (expected.empty()) expected = *named;
    if (*named != expected) co_return std::unexpected(dial_error(addr, ErrPeerIdMismatch));
  }
  auto ep = endpoint_for(*target);
  if (!ep) co_return std::unexpected(dial_error(addr, ep.error()));
  auto made =
      co_await asio::co_spawn((*ep)->strand(), start_dial(*ep, *target, expected, timeout), asio::use_awaitable);
  if (!made) co_return std::unexpected(dial_error(addr, made.error()));
  auto conn = std::move(*made);
  auto hs = co_await conn->wait_handshake(deadline);
  if (!hs) {
    conn->close();
    co_return std::unexpected(dial_error(addr, hs.error()));
  }
  co_return conn->result();
}

Task<Result<void>> TransportCore::send_datagram(Multiaddr to, Bytes data) {
  auto target = quic_endpoint(to, true);
  if (!target) co_return std::unexpected(target.error());
  auto ep = endpoint_for(*target);
  if (!ep) co_return std::unexpected(ep.error());
  (*ep)->send(data, *target);
  co_return Result<void>{};
}

Task<Result<QuicConnResult>> TransportCore::accept() {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<Signal> w;
    {
      std::lock_guard lk(mu_);
      if (!ready_.empty()) {
        auto r = std::move(ready_.front());
        ready_.pop_front();
        co_return r;
      }
      if (closed_) co_return std::unexpected(Error::wrap("quic: transport closed", ErrClosed));
      w = accept_waiters_.add(ex_);
    }
    bool go_on = co_await wait_for(w, *w, Clock::time_point::max());
    {
      std::lock_guard lk(mu_);
      accept_waiters_.remove(w);
    }
    if (!go_on) co_return std::unexpected(Error("quic: accept cancelled"));
  }
}

void TransportCore::close() {
  std::vector<std::shared_ptr<Endpoint>> eps;
  std::deque<QuicConnResult> dropped;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    eps = listeners_;
    if (dial_v4_) eps.push_back(std::move(dial_v4_));
    if (dial_v6_) eps.push_back(std::move(dial_v6_));
    dropped.swap(ready_);
    accept_waiters_.wake_all();
  }
  for (auto& e : eps) e->close();
}

bool TransportCore::admit_handshake() {
  std::lock_guard lk(mu_);
  if (closed_ || handshaking_ >= shared_->cfg.max_pending_handshakes) return false;
  ++handshaking_;
  return true;
}

void TransportCore::handshake_ended() {
  std::lock_guard lk(mu_);
  if (handshaking_ > 0) --handshaking_;
}

void TransportCore::deliver(QuicConnResult r) {
  {
    std::lock_guard lk(mu_);
    if (!closed_ && ready_.size() < shared_->cfg.accept_backlog) {
      ready_.push_back(std::move(r));
      accept_waiters_.wake_all();
      return;
    }
  }
  r.conn->close();  // nobody takes it
}

}  // namespace kb::p2p::quic
