// The host's listening and admission: the accept loops, the half-open caps, the
// handshake deadline of inbound connections and the per-source cap.
#include "internal/p2p/host/host_impl.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

namespace {

// An inbound connection in its handshake, counted among the half-open ones while it
// lives. Invalid when the caps left no room for it.
struct HalfOpen {
  Host::Impl* impl = nullptr;
  uint64_t id = 0;
  HalfOpen(Host::Impl* i, uint64_t n) : impl(i), id(n) {}
  HalfOpen(const HalfOpen&) = delete;
  HalfOpen& operator=(const HalfOpen&) = delete;
  ~HalfOpen() { done(); }
  explicit operator bool() const { return impl != nullptr; }
  void done() {
    if (!impl) return;
    std::lock_guard lk(impl->mu);
    impl->half_open.remove(id);
    impl->half_open_abort.erase(id);
    impl = nullptr;
  }
};

// Counts a new connection from `remote` among the half-open ones; those it displaces
// are aborted through their own `abort`.
std::unique_ptr<HalfOpen> start_half_open(Host::Impl* impl, const Multiaddr& remote, std::function<void()> abort) {
  std::vector<std::function<void()>> displaced;
  uint64_t id = 0;
  bool admitted = true;
  {
    std::lock_guard lk(impl->mu);
    auto added = impl->half_open.add(source_of(remote).value_or(std::string()));
    id = added.id;
    impl->half_open_abort.emplace(id, std::move(abort));
    for (uint64_t gone : added.evicted) {
      auto it = impl->half_open_abort.find(gone);
      if (it == impl->half_open_abort.end()) continue;
      if (gone == id) {
        admitted = false;
      } else {
        displaced.push_back(std::move(it->second));
      }
      impl->half_open_abort.erase(it);
    }
  }
  for (auto& fn : displaced) fn();
  if (!admitted) return std::make_unique<HalfOpen>(nullptr, 0);
  return std::make_unique<HalfOpen>(impl, id);
}

// An inbound QUIC connection in its handshake; it may outlive the host.
struct QuicHalfOpen {
  std::weak_ptr<Host> host;
  std::unique_ptr<HalfOpen> entry;
  ~QuicHalfOpen() {
    auto alive = host.lock();
    if (!alive && entry) entry->impl = nullptr;
    entry.reset();
  }
};

}  // namespace

Result<std::shared_ptr<QuicTransport>> open_listeners(Host::Impl& impl) {
  std::vector<std::string> failures;
  bool tcp4 = false;
  auto refuse = [&](const Multiaddr& a, const Error& e) -> std::optional<Error> {
    failures.push_back(a.to_string() + ": " + e.message());
    if (impl.opts.tolerate_listen_failures) return std::nullopt;
    return Error::wrap("listen " + a.to_string() + ": " + e.message(), e);
  };
  for (const auto& a : impl.opts.listen_addrs) {
    if (impl.quic->can_dial(a)) {
      auto bound = impl.quic->listen(a);
      if (bound) {
        impl.bound.push_back(std::move(*bound));
      } else if (auto e = refuse(a, bound.error())) {
        impl.quic->discard();
        return std::unexpected(*e);
      }
      continue;
    }
    if (!impl.tcp->can_dial(a)) continue;  // other transports have listeners of their own
    auto bound = impl.tcp->listen(a);
    if (!bound) {
      if (auto e = refuse(a, bound.error())) return std::unexpected(*e);
      continue;
    }
    if (a.components().front().code == ma::IP4) tcp4 = true;
    impl.bound.push_back(std::move(*bound));
  }
  bool wanted4 = std::any_of(impl.opts.listen_addrs.begin(), impl.opts.listen_addrs.end(), [](const Multiaddr& a) {
    return tcp_can_dial(a) && a.components().front().code == ma::IP4;
  });
  if (wanted4 && !tcp4) {
    std::string text = "listen: no TCP listener on IPv4 could open";
    for (const auto& f : failures) text += "; " + f;
    impl.quic->discard();
    return fail(text);
  }
  for (const auto& f : failures) impl.warn("listener skipped: " + f);
  auto quic_listens = impl.quic->made();
  // The QUIC certificate is made now rather than in the first dial, which would wait for
  // it; should that fail, the first dial tries again and reports why.
  (void)impl.quic->endpoint();
  return quic_listens;
}

void HostInternals::start_accepting(const std::shared_ptr<Host>& host, std::shared_ptr<QuicTransport> quic) {
  Host::Impl* raw = host->impl_.get();
  for (auto& l : raw->tcp->listeners())
    asio::co_spawn(asio::make_strand(raw->ex), listen_loop(host, l), asio::detached);
  if (quic) asio::co_spawn(asio::make_strand(raw->ex), quic_accept_loop(host, quic), asio::detached);
}

Task<void> HostInternals::listen_loop(std::weak_ptr<Host> weak, std::shared_ptr<TcpListener> l) {
  for (;;) {
    auto host = weak.lock();
    if (!host || host->closed()) co_return;
    Executor strand = asio::make_strand(host->impl_->ex);
    host.reset();
    auto tcp = co_await l->accept(strand);
    host = weak.lock();
    if (!host || host->closed()) co_return;
    if (!tcp) {
      if (tcp.error().is(ErrClosed)) co_return;
      // A single failed accept (reset before accept, out of descriptors) is not fatal;
      // pause briefly so a lasting failure cannot spin.
      co_await util::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    asio::co_spawn(strand, inbound(host, *tcp, strand), asio::detached);
  }
}

Task<void> HostInternals::quic_accept_loop(std::weak_ptr<Host> weak, std::shared_ptr<QuicTransport> t) {
  for (;;) {
    auto qc = co_await t->accept();
    auto host = weak.lock();
    if (!qc) {
      if (qc.error().is(ErrClosed) || !host || host->closed()) co_return;
      if (host) host->impl_->warn("quic accept: " + qc.error().message());
      continue;
    }
    if (!host || host->closed()) {
      qc->conn->close();
      co_return;
    }
    if (auto conn = quic_inbound(host, std::move(*qc))) adopt(host, *conn);
  }
}

Result<std::shared_ptr<HostConnection>> HostInternals::quic_inbound(const std::shared_ptr<Host>& host,
                                                                    QuicConnResult qc) {
  Host::Impl* impl = host->impl_.get();
  const bool protected_peer = impl->cm.is_protected(qc.peer);
  // The handshake proved the peer, and the half-open caps governed it: the connection
  // takes none of the places kept for connections whose peer is not known yet.
  auto scope = impl->rm.open_proven_connection(Direction::Inbound, false, qc.peer, protected_peer);
  if (!scope) {
    qc.conn->close();
    return fail(scope.error());
  }
  auto conn = std::make_shared<HostConnection>();
  conn->protected_peer = protected_peer;
  conn->info.peer = qc.peer;
  conn->info.local_addr = std::move(qc.local_addr);
  conn->info.remote_addr = std::move(qc.remote_addr);
  conn->info.direction = Direction::Inbound;
  conn->info.transport = "quic-v1";
  conn->info.security = "/tls/1.0.0";
  conn->info.opened = impl->now();
  conn->mux = std::move(qc.conn);
  conn->strand = asio::make_strand(impl->ex);
  conn->scope = std::move(*scope);
  return conn;
}

decltype(QuicConfig::admit_inbound) HostInternals::quic_half_open(std::weak_ptr<Host> weak) {
  return [weak](const Multiaddr& remote, std::function<void()> close) -> std::shared_ptr<void> {
    auto host = weak.lock();
    if (!host || host->closed()) return nullptr;
    auto entry = start_half_open(host->impl_.get(), remote, std::move(close));
    if (!*entry) return nullptr;
    auto token = std::make_shared<QuicHalfOpen>();
    token->host = weak;
    token->entry = std::move(entry);
    return token;
  };
}

bool HostInternals::room_from_source(const Host::Impl& impl, const HostConnection& conn, size_t held) {
  const size_t cap = impl.opts.admission.inbound_per_source;
  if (conn.info.direction != Direction::Inbound || conn.protected_peer || cap == kNoCap) return true;
  if (!source_of(conn.info.remote_addr)) return true;
  return held < cap;
}

Task<void> HostInternals::inbound(std::shared_ptr<Host> host, std::shared_ptr<TcpStream> tcp, Executor strand) {
  Host::Impl* impl = host->impl_.get();
  // Displaced: the socket closes on its strand; a handshake that ends first is dropped.
  auto displaced = std::make_shared<std::atomic<bool>>(false);
  auto half_open = start_half_open(impl, tcp->remote_addr(), [tcp, strand, displaced] {
    *displaced = true;
    asio::post(strand, [tcp] { tcp->reset(); });
  });
  if (!*half_open) {
    tcp->reset();
    co_return;
  }
  auto scope = impl->rm.open_connection(Direction::Inbound, true);
  if (!scope) {
    tcp->reset();
    co_return;
  }
  auto up = co_await util::with_timeout(upgrade_inbound(tcp, impl->upgrade, strand),
                                        impl->opts.admission.handshake_timeout, ErrTimeout);
  half_open->done();
  if (!up || *displaced) {
    if (up) up->mux->close();
    tcp->reset();
    co_return;
  }
  const bool protected_peer = impl->cm.is_protected(up->peer);
  if (auto r = impl->rm.set_peer(*scope, up->peer, protected_peer); !r) {
    up->mux->close();
    co_return;
  }
  auto conn = std::make_shared<HostConnection>();
  conn->protected_peer = protected_peer;
  conn->info = connection_info(*up, tcp->local_addr(), tcp->remote_addr(), Direction::Inbound, impl->now());
  conn->mux = up->mux;
  conn->strand = strand;
  conn->scope = std::move(*scope);
  adopt(host, conn);
}

Task<Result<ConnectionInfo>> Host::adopt_inbound(RawConnection raw, Executor strand) {
  auto scope = impl_->rm.open_connection(Direction::Inbound, true);
  if (!scope) {
    raw.stream->reset();
    co_return std::unexpected(scope.error());
  }
  auto up = co_await util::with_timeout(upgrade_inbound(raw.stream, impl_->upgrade, strand),
                                        impl_->opts.admission.handshake_timeout, ErrTimeout);
  if (!up) {
    raw.stream->reset();
    co_return std::unexpected(up.error());
  }
  const bool protected_peer = impl_->cm.is_protected(up->peer);
  if (auto r = impl_->rm.set_peer(*scope, up->peer, protected_peer); !r) {
    up->mux->close();
    co_return std::unexpected(r.error());
  }
  auto conn = std::make_shared<HostConnection>();
  conn->info = HostInternals::connection_info(*up, raw.local_addr, raw.remote_addr, Direction::Inbound, impl_->now(),
                                              raw.transport, raw.limited);
  conn->mux = up->mux;
  conn->strand = strand;
  conn->scope = std::move(*scope);
  conn->protected_peer = protected_peer;
  if (!HostInternals::adopt(shared_from_this(), conn)) {
    if (closed()) co_return fail(Error::wrap("host closed", ErrClosed));
    co_return fail(Error::wrap("inbound connection refused", ErrResourceLimitExceeded));
  }
  co_return conn->info;
}

}  // namespace kb::p2p
