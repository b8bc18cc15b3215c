#include "internal/p2p/host/host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "internal/p2p/host/connections.hpp"
#include "internal/p2p/host/connmgr.hpp"
#include "internal/p2p/host/handlers.hpp"
#include "internal/p2p/host/identify_ping.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/host/quic_transport.hpp"
#include "internal/p2p/host/resource.hpp"
#include "internal/p2p/host/tcp_transport.hpp"
#include "internal/p2p/host/upgrade.hpp"
#include "internal/p2p/multistream/multistream.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

namespace {

using Conn = HostConnection;

// An outbound stream that holds its resource scope for as long as it lives.
class ScopedStream final : public MuxedStream {
 public:
  ScopedStream(std::shared_ptr<MuxedStream> inner, StreamScope scope) : inner_(std::move(inner)), scope_(std::move(scope)) {}
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  Task<Result<void>> write(BytesView data) override { return inner_->write(data); }
  Task<Result<void>> close_write() override { return inner_->close_write(); }
  Task<void> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }
  void set_read_deadline(Clock::time_point t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(Clock::time_point t) override { inner_->set_write_deadline(t); }

 private:
  std::shared_ptr<MuxedStream> inner_;
  StreamScope scope_;
};

bool is_unspecified(const MultiaddrComponent& c) {
  if (c.code == ma::IP4) return c.value == Bytes{0, 0, 0, 0};
  if (c.code == ma::IP6) return std::all_of(c.value.begin(), c.value.end(), [](uint8_t b) { return b == 0; });
  return false;
}

// The addresses of the machine's interfaces, by family (IPv4 and IPv6 raw bytes).
std::vector<MultiaddrComponent> interface_ips(bool v6) {
  std::vector<MultiaddrComponent> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
    if (!v6 && ifa->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
      auto* p = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      out.push_back({ma::IP4, Bytes(p, p + 4)});
    } else if (v6 && ifa->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&sa->sin6_addr)) continue;  // needs a zone to be dialled
      auto* p = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
      out.push_back({ma::IP6, Bytes(p, p + 16)});
    }
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// "/ip4/0.0.0.0/tcp/4001" becomes one address per interface address of that family.
std::vector<Multiaddr> expand_unspecified(const Multiaddr& a) {
  const auto& parts = a.components();
  if (parts.empty() || !is_unspecified(parts[0])) return {a};
  std::vector<Multiaddr> out;
  for (const auto& ip : interface_ips(parts[0].code == ma::IP6)) {
    Multiaddr m = Multiaddr().with(ip);
    for (size_t i = 1; i < parts.size(); ++i) m = m.with(parts[i]);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

struct Host::Impl {
  Executor ex;
  HostOptions opts;
  PeerId self;
  std::vector<Multiaddr> bound;  // TCP and QUIC, in the order of the listen options
  PeerStore peers;
  ConnManager cm;
  ResourceManager rm;
  HalfOpenSet half_open;  // under mu
  std::map<uint64_t, std::function<void()>> half_open_abort;  // by half-open id; under mu
  // Counts inbound QUIC handshakes among the half-open connections; set at the start.
  decltype(QuicConfig::admit_inbound) quic_half_open;

  mutable std::mutex mu;
  ConnectionList list;
  HandlerRegistry handlers;
  std::shared_ptr<TcpTransport> tcp;
  // Listens on the QUIC addresses and dials QUIC; a host without QUIC listen addresses
  // makes its endpoint for its first QUIC dial.
  std::shared_ptr<HostQuicTransport> quic;
  // Dialled through in this order: TCP, QUIC, those added; under mu.
  std::vector<std::shared_ptr<Transport>> transports;
  UpgradeOptions upgrade;
  std::atomic<bool> is_closed{false};

  Impl(Executor e, HostOptions o)
      : ex(std::move(e)),
        opts(std::move(o)),
        self(PeerId::from_public_key(opts.identity.public_key())),
        cm(opts.connmgr ? *opts.connmgr : ConnManagerConfig{}, opts.protect),
        rm(opts.limits ? *opts.limits : default_limits()),
        half_open(opts.admission.half_open_per_source, opts.admission.half_open_total),
        tcp(std::make_shared<TcpTransport>(ex, opts.tcp_dial_from_listen_port)),
        quic(std::make_shared<HostQuicTransport>(ex, opts.identity, [this] { return quic_config(); })),
        transports{tcp, quic} {
    upgrade.identity = &opts.identity;
    upgrade.yamux = opts.yamux;
    if (!opts.security.empty()) upgrade.security = opts.security;
  }

  Clock::time_point now() const { return opts.clock ? opts.clock() : Clock::now(); }

  void warn(const std::string& text) const {
    if (opts.log) opts.log(text);
  }

  QuicConfig quic_config() const {
    QuicConfig c = opts.quic;
    c.admit_inbound = quic_half_open;
    c.handshake_timeout = std::min(c.handshake_timeout, opts.admission.handshake_timeout);
    // A peer is not granted more concurrent streams than the limits would let it open.
    const ResourceLimits& l = rm.limits();
    for (uint64_t cap : {l.peer.streams_inbound, l.peer.streams, l.system.streams_inbound, l.system.streams}) {
      if (cap < c.max_inbound_streams) c.max_inbound_streams = static_cast<uint32_t>(cap);
    }
    return c;
  }

  // The first transport that dials `addr` (without its /p2p/<peer>), if one does.
  std::shared_ptr<Transport> transport_for(const Multiaddr& addr) const {
    std::lock_guard lk(mu);
    for (const auto& t : transports) {
      if (t->can_dial(addr)) return t;
    }
    return nullptr;
  }
};

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() { close(); }

const PeerId& Host::id() const { return impl_->self; }
Executor Host::executor() const { return impl_->ex; }
const PrivateKey& Host::identity() const { return impl_->opts.identity; }
PeerStore& Host::peerstore() { return impl_->peers; }
ConnManager& Host::connmgr() { return impl_->cm; }
ResourceManager& Host::resources() { return impl_->rm; }
bool Host::closed() const { return impl_->is_closed; }

std::vector<Multiaddr> Host::listen_addrs() const {
  return impl_->bound;
}

std::vector<Multiaddr> Host::addrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : listen_addrs()) {
    for (auto& e : expand_unspecified(a)) {
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    }
  }
  if (impl_->opts.address_factory) out = impl_->opts.address_factory(std::move(out));
  return out;
}

// ---- connections ---------------------------------------------------------------------

std::vector<ConnectionInfo> Host::connections() const { return impl_->list.open(); }

std::vector<ConnectionInfo> Host::connections(const PeerId& peer) const { return impl_->list.open(peer); }

Connectedness Host::connectedness(const PeerId& peer) const { return impl_->list.connectedness(peer); }

void Host::add_transport(std::shared_ptr<Transport> t) {
  std::lock_guard lk(impl_->mu);
  impl_->transports.push_back(std::move(t));
}

bool is_relayed_addr(const Multiaddr& a) { return a.has(ma::P2P_CIRCUIT); }

// ---- events --------------------------------------------------------------------------

uint64_t Host::subscribe(Subscriber fn) { return impl_->list.subscribe(std::move(fn)); }

void Host::unsubscribe(uint64_t token) { impl_->list.unsubscribe(token); }

void Host::publish(const HostEvent& ev) { impl_->list.publish(ev); }

// ---- handlers ------------------------------------------------------------------------

void Host::set_stream_handler(const std::string& protocol, StreamHandler handler) {
  impl_->handlers.set(protocol, std::move(handler));
}

void Host::remove_stream_handler(const std::string& protocol) { impl_->handlers.remove(protocol); }

std::vector<std::string> Host::protocols() const { return impl_->handlers.protocols(); }

// ---- the connection life ---------------------------------------------------------------

namespace {

// Serves an inbound stream within the resource limits.
Task<void> serve_stream(std::shared_ptr<Host> host, Host::Impl* impl, std::shared_ptr<Conn> conn,
                        std::shared_ptr<MuxedStream> s) {
  auto scope = impl->rm.open_stream(conn->info.peer, Direction::Inbound);
  if (!scope) {
    s->reset();
    co_return;
  }
  co_await impl->handlers.serve(
      std::move(s), conn->info, impl->opts.negotiate_timeout, [&] { scope->negotiated(); },
      [impl](const std::string& text) { impl->warn(text); });
}

}  // namespace

struct HostInternals {
  // Registers an upgraded connection and starts its stream loop and identify. False when
  // the host is closed: the connection is closed instead.
  static bool adopt(std::shared_ptr<Host> host, std::shared_ptr<Conn> conn) {
    Host::Impl* impl = host->impl_.get();
    // A dial or handshake that finishes after close: nobody would ever close it.
    auto added = impl->list.add(conn, [&](size_t from_source) {
      return !impl->is_closed && room_from_source(*impl, *conn, from_source);
    });
    if (!added.added) {
      conn->mux->close();
      return false;
    }
    const auto& changed = added.changed;
    // The address we reached the peer at is the first one to try next time, even when
    // the connection closes before identify tells us the peer's own list.
    if (conn->info.direction == Direction::Outbound) {
      impl->peers.add_addr(conn->info.peer, conn->info.remote_addr, kConnectedAddrTtl, Clock::now());
    }
    host->publish(ConnectionOpened{conn->info});
    if (changed) host->publish(PeerConnectednessChanged{conn->info.peer, *changed});
    asio::co_spawn(conn->strand, accept_loop(host, conn), asio::detached);
    asio::co_spawn(conn->strand, identify_peer(host, conn), asio::detached);
    trim(host);
    return true;
  }

  // Closes a connection of the host and reports it closed at once.
  static void drop(const std::shared_ptr<Host>& host, const std::shared_ptr<Conn>& conn) {
    conn->mux->close();
    report_closed(host, conn);
  }

  // The connection has left the list: published once, whichever side closed it.
  static void report_closed(const std::shared_ptr<Host>& host, const std::shared_ptr<Conn>& conn) {
    Host::Impl* impl = host->impl_.get();
    auto gone = impl->list.mark_gone(conn);
    if (!gone.added) return;
    const auto& changed = gone.changed;
    if (changed == Connectedness::NotConnected) {
      impl->peers.update_addrs(conn->info.peer, kConnectedAddrTtl, kRecentlyConnectedAddrTtl, Clock::now());
    }
    host->publish(ConnectionClosed{conn->info});
    if (changed) host->publish(PeerConnectednessChanged{conn->info.peer, *changed});
  }

  static Task<void> accept_loop(std::shared_ptr<Host> host, std::shared_ptr<Conn> conn) {
    Host::Impl* impl = host->impl_.get();
    for (;;) {
      auto s = co_await conn->mux->accept_stream();
      if (!s) break;
      asio::co_spawn(conn->strand, serve_stream(host, impl, conn, std::move(*s)), asio::detached);
    }
    forget(host, conn);
  }

  static void forget(const std::shared_ptr<Host>& host, const std::shared_ptr<Conn>& conn) {
    Host::Impl* impl = host->impl_.get();
    if (!impl->list.erase(conn->info.id)) return;
    drop(host, conn);
  }

  // Closes connections the connection manager picks when there are too many.
  static void trim(const std::shared_ptr<Host>& host) {
    Host::Impl* impl = host->impl_.get();
    std::vector<ConnInfo> all = impl->list.over(impl->cm.config().high_water);
    if (all.empty()) return;
    for (uint64_t id : impl->cm.trim(std::move(all), impl->now())) {
      if (auto c = impl->list.find(id)) drop(host, c);
    }
  }

  static Task<void> identify_peer(std::shared_ptr<Host> host, std::shared_ptr<Conn> conn) {
    Host::Impl* impl = host->impl_.get();
    co_await identify_connection(conn->mux, conn->info, impl->peers, [impl](const std::string& text) { impl->warn(text); });
  }

  // Holds the listener itself: the host may go away while an accept is pending.
  static Task<void> listen_loop(std::weak_ptr<Host> weak, std::shared_ptr<TcpListener> l) {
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

  // QUIC connections arrive secured and multiplexed; they only need their resource scope.
  static Task<void> quic_accept_loop(std::weak_ptr<Host> weak, std::shared_ptr<QuicTransport> t) {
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
      if (auto conn = quic_conn(host, std::move(*qc), Direction::Inbound, nullptr)) adopt(host, *conn);
    }
  }

  // Gives the connection its scope (`scope` for a dial, a new one for an inbound
  // connection); the connection is closed when the limits refuse it.
  static Result<std::shared_ptr<Conn>> quic_conn(const std::shared_ptr<Host>& host, QuicConnResult qc, Direction dir,
                                                 ConnectionScope* scope) {
    Host::Impl* impl = host->impl_.get();
    ConnectionScope own;
    if (!scope) {
      auto s = impl->rm.open_connection(dir, false);
      if (!s) {
        qc.conn->close();
        return fail(s.error());
      }
      own = std::move(*s);
      scope = &own;
    }
    const bool protected_peer = dir == Direction::Inbound && impl->cm.is_protected(qc.peer);
    if (auto r = impl->rm.set_peer(*scope, qc.peer, protected_peer); !r) {
      qc.conn->close();
      return fail(r.error());
    }
    auto conn = std::make_shared<Conn>();
    conn->protected_peer = protected_peer;
    conn->info.peer = qc.peer;
    conn->info.local_addr = std::move(qc.local_addr);
    conn->info.remote_addr = std::move(qc.remote_addr);
    conn->info.direction = dir;
    conn->info.transport = "quic-v1";
    conn->info.security = "/tls/1.0.0";
    conn->info.opened = impl->now();
    conn->mux = std::move(qc.conn);
    conn->strand = asio::make_strand(impl->ex);
    conn->scope = std::move(*scope);
    return conn;
  }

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
  static std::unique_ptr<HalfOpen> start_half_open(Host::Impl* impl, const Multiaddr& remote,
                                                   std::function<void()> abort) {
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

  // Inbound QUIC handshakes count among the half-open connections as TCP ones do; one
  // displaced is closed at once.
  static decltype(QuicConfig::admit_inbound) quic_half_open(std::weak_ptr<Host> weak) {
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

  // Whether an inbound connection may join beside the `held` ones from its source address.
  // A protected peer's always may.
  static bool room_from_source(const Host::Impl& impl, const Conn& conn, size_t held) {
    const size_t cap = impl.opts.admission.inbound_per_source;
    if (conn.info.direction != Direction::Inbound || conn.protected_peer || cap == kNoCap) return true;
    if (!source_of(conn.info.remote_addr)) return true;
    return held < cap;
  }

  static Task<void> inbound(std::shared_ptr<Host> host, std::shared_ptr<TcpStream> tcp, Executor strand) {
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
    auto conn = std::make_shared<Conn>();
    conn->protected_peer = protected_peer;
    conn->info = connection_info(*up, tcp->local_addr(), tcp->remote_addr(), Direction::Inbound, impl->now());
    conn->mux = up->mux;
    conn->strand = strand;
    conn->scope = std::move(*scope);
    adopt(host, conn);
  }

  static ConnectionInfo connection_info(const Upgraded& up, Multiaddr local, Multiaddr remote, Direction dir,
                                        Clock::time_point opened, std::string transport = "tcp", bool limited = false) {
    ConnectionInfo info;
    info.peer = up.peer;
    info.local_addr = std::move(local);
    info.remote_addr = std::move(remote);
    info.direction = dir;
    info.transport = std::move(transport);
    info.limited = limited;
    info.security = up.security;
    info.muxer = up.muxer;
    info.opened = opened;
    return info;
  }

  // Dials one address through `via`; the connection is not adopted yet.
  static Task<Result<std::shared_ptr<Conn>>> dial_one(std::shared_ptr<Host> host, PeerId peer, Multiaddr addr,
                                                      std::shared_ptr<Transport> via, bool as_listener) {
    Host::Impl* impl = host->impl_.get();
    auto scope = impl->rm.open_connection(Direction::Outbound, via->uses_descriptor());
    if (!scope) co_return std::unexpected(scope.error());
    DialRequest req{peer, std::move(addr), asio::make_strand(impl->ex), &impl->upgrade, impl->opts.dial_timeout,
                    as_listener};
    Executor strand = req.strand;
    auto d = co_await via->dial(std::move(req));
    if (!d) co_return std::unexpected(d.error());
    if (host->closed()) {
      d->up.mux->close();
      co_return fail(Error::wrap("host closed", ErrClosed));
    }
    if (auto ok = impl->rm.set_peer(*scope, peer); !ok) {
      d->up.mux->close();
      co_return std::unexpected(ok.error());
    }
    auto conn = std::make_shared<Conn>();
    conn->info = connection_info(d->up, std::move(d->local_addr), std::move(d->remote_addr), Direction::Outbound,
                                 impl->now(), std::move(d->transport), d->limited);
    conn->mux = std::move(d->up.mux);
    conn->strand = std::move(strand);
    conn->scope = std::move(*scope);
    co_return conn;
  }

  static std::shared_ptr<Conn> best_conn(Host& host, const PeerId& peer, bool allow_limited) {
    return host.impl_->list.best(peer, allow_limited);
  }
};

void Host::close_connection(uint64_t id) {
  if (auto c = impl_->list.find(id)) HostInternals::drop(shared_from_this(), c);
}

void Host::close_peer(const PeerId& peer) {
  auto victims = impl_->list.all(peer);
  auto self = shared_from_this();
  for (auto& c : victims) HostInternals::drop(self, c);
}

Result<std::shared_ptr<Host>> Host::create(Executor ex, HostOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(ex), std::move(opts));
  Impl* raw = impl.get();
  std::shared_ptr<Host> host(new Host(std::move(impl)));
  for (auto& [protocol, handler] : std::exchange(raw->opts.handlers, {})) host->set_stream_handler(protocol, std::move(handler));
  raw->quic_half_open = HostInternals::quic_half_open(host);
  std::vector<std::string> failures;
  bool tcp4 = false;
  auto refuse = [&](const Multiaddr& a, const Error& e) -> std::optional<Error> {
    failures.push_back(a.to_string() + ": " + e.message());
    if (raw->opts.tolerate_listen_failures) return std::nullopt;
    return Error::wrap("listen " + a.to_string() + ": " + e.message(), e);
  };
  for (const auto& a : raw->opts.listen_addrs) {
    if (raw->quic->can_dial(a)) {
      auto bound = raw->quic->listen(a);
      if (bound) {
        raw->bound.push_back(std::move(*bound));
      } else if (auto e = refuse(a, bound.error())) {
        raw->quic->discard();
        return std::unexpected(*e);
      }
      continue;
    }
    if (!raw->tcp->can_dial(a)) continue;  // other transports have listeners of their own
    auto bound = raw->tcp->listen(a);
    if (!bound) {
      if (auto e = refuse(a, bound.error())) return std::unexpected(*e);
      continue;
    }
    if (a.components().front().code == ma::IP4) tcp4 = true;
    raw->bound.push_back(std::move(*bound));
  }
  bool wanted4 = std::any_of(raw->opts.listen_addrs.begin(), raw->opts.listen_addrs.end(), [](const Multiaddr& a) {
    return tcp_can_dial(a) && a.components().front().code == ma::IP4;
  });
  if (wanted4 && !tcp4) {
    std::string text = "listen: no TCP listener on IPv4 could open";
    for (const auto& f : failures) text += "; " + f;
    raw->quic->discard();
    return fail(text);
  }
  for (const auto& f : failures) raw->warn("listener skipped: " + f);
  auto quic_listens = raw->quic->made();
  // The QUIC certificate is made now rather than in the first dial, which would wait for
  // it; should that fail, the first dial tries again and reports why.
  (void)raw->quic->endpoint();
  install_identify_and_ping(host, raw->opts.agent_version);
  for (auto& l : raw->tcp->listeners()) asio::co_spawn(asio::make_strand(raw->ex), HostInternals::listen_loop(host, l), asio::detached);
  if (quic_listens) asio::co_spawn(asio::make_strand(raw->ex), HostInternals::quic_accept_loop(host, quic_listens), asio::detached);
  host->publish(LocalAddressesUpdated{host->addrs()});
  return host;
}

void Host::close() {
  if (impl_->is_closed.exchange(true)) return;
  impl_->tcp->close();
  auto all = impl_->list.all();
  impl_->handlers.clear();
  impl_->list.clear_subscribers();
  std::vector<std::shared_ptr<Transport>> others;
  {
    std::lock_guard lk(impl_->mu);
    others.assign(impl_->transports.begin() + 2, impl_->transports.end());
  }
  for (auto& c : all) c->mux->close();
  impl_->quic->close();
  for (auto& t : others) t->close();
}

Task<Result<void>> Host::connect(PeerId peer, std::vector<Multiaddr> addrs, StreamOptions opts) {
  if (peer == impl_->self) co_return fail("cannot dial self");
  if (closed()) co_return fail("host closed");
  if (auto c = HostInternals::best_conn(*this, peer, opts.allow_limited);
      c && !(opts.direct_only && is_relayed_addr(c->info.remote_addr))) {
    co_return Result<void>{};
  }

  // A caller that refuses the limited relayed connection we have wants a direct one, not
  // another limited connection through a relay.
  const bool skip_relayed = opts.direct_only || HostInternals::best_conn(*this, peer, true) != nullptr;
  std::vector<Multiaddr> targets;
  std::vector<std::shared_ptr<Transport>> vias;
  auto add = [&](const Multiaddr& a) {
    if (skip_relayed && is_relayed_addr(a)) return;
    auto [bare, id] = a.split_peer();
    if (id && *id != peer.bytes()) return;
    auto via = impl_->transport_for(bare);
    if (!via) return;
    if (std::find(targets.begin(), targets.end(), bare) == targets.end()) {
      targets.push_back(std::move(bare));
      vias.push_back(std::move(via));
    }
  };
  for (const auto& a : addrs) add(a);
  for (const auto& a : impl_->peers.addrs(peer, Clock::now())) add(a);
  if (targets.empty()) co_return fail("no dialable addresses for " + peer.to_base58());

  using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<std::shared_ptr<Conn>>)>;
  // One slot more than there are dials, for the caller's cancellation below.
  auto results = std::make_shared<Outcome>(impl_->ex, targets.size() + 1);
  auto self = shared_from_this();
  // The first dial to succeed answers; one that succeeds after it is closed before it joins
  // the list, so that a caller who closes the peer's connections right after the answer
  // closes them all, and nobody sees a connection that is going away.
  auto won = std::make_shared<std::atomic<bool>>(false);
  for (size_t i = 0; i < targets.size(); ++i) {
    asio::co_spawn(asio::make_strand(impl_->ex),
                   [self, peer, t = targets[i], via = vias[i], results, won,
                    as_listener = opts.upgrade_as_listener]() -> Task<void> {
                     auto r = co_await HostInternals::dial_one(self, peer, t, via, as_listener);
                     if (r && won->exchange(true)) {
                       (*r)->mux->close();
                       r = fail("another dial to the peer succeeded first");
                     } else if (r && !HostInternals::adopt(self, *r)) {
                       r = fail(Error::wrap("host closed", ErrClosed));
                     }
                     if (!r) r = std::unexpected(Error::wrap(t.to_string() + ": " + r.error().message(), r.error()));
                     results->try_send(boost::system::error_code{}, std::move(r));
                   },
                   asio::detached);
  }
  std::string errors;
  Error last;
  // A cancelled receive would leave a Boost 1.81 channel unable to take later sends, so
  // the receive itself is never cancelled: the caller's cancellation arrives as a message.
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) {
    slot.assign([results](asio::cancellation_type) {
      results->try_send(asio::error::operation_aborted, Result<std::shared_ptr<Conn>>(fail("dial cancelled")));
    });
  }
  struct ClearSlot {
    asio::cancellation_slot s;
    ~ClearSlot() {
      if (s.is_connected()) s.clear();
    }
  } clear_slot{slot};
  for (size_t i = 0; i < targets.size(); ++i) {
    auto [ec, r] = co_await results->async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    if (ec) co_return fail(Error::from_code("dial " + peer.to_base58(), ec));
    if (r) co_return Result<void>{};
    if (!errors.empty()) errors += "; ";
    errors += r.error().message();
    last = r.error();
  }
  co_return fail(Error::wrap("failed to dial " + peer.to_base58() + ": " + errors, last));
}

Task<Result<std::pair<std::shared_ptr<MuxedStream>, std::string>>> Host::new_stream(PeerId peer,
                                                                                    std::vector<std::string> protocols,
                                                                                    StreamOptions opts) {
  auto conn = HostInternals::best_conn(*this, peer, opts.allow_limited);
  if (!conn && opts.no_dial) co_return fail(Error::wrap("no connection to " + peer.to_base58(), ErrClosed));
  if (!conn) {
    auto r = co_await connect(peer, {}, opts);
    if (!r) co_return std::unexpected(r.error());
    conn = HostInternals::best_conn(*this, peer, opts.allow_limited);
    if (!conn) {
      if (HostInternals::best_conn(*this, peer, true)) co_return fail("limited connection to " + peer.to_base58());
      co_return fail("no connection to " + peer.to_base58());
    }
  }
  auto scope = impl_->rm.open_stream(peer, Direction::Outbound);
  if (!scope) co_return std::unexpected(scope.error());
  auto s = co_await conn->mux->open_stream();
  if (!s) co_return std::unexpected(s.error());
  if (protocols.size() == 1 && impl_->peers.supports(peer, protocols[0])) {
    scope->negotiated();
    std::shared_ptr<MuxedStream> lazy = ms_select_lazy(*s, protocols[0]);
    co_return std::pair{std::make_shared<ScopedStream>(std::move(lazy), std::move(*scope)), protocols[0]};
  }
  Error timeout = ErrTimeout;
  auto chosen = co_await util::with_timeout(ms_select(**s, protocols), impl_->opts.negotiate_timeout, timeout);
  if (!chosen) {
    (*s)->reset();
    co_return std::unexpected(chosen.error());
  }
  scope->negotiated();
  std::shared_ptr<MuxedStream> stream = std::make_shared<ScopedStream>(*s, std::move(*scope));
  co_return std::pair{std::move(stream), *chosen};
}

Task<Result<void>> Host::send_quic_datagram(Multiaddr to, Bytes data) {
  if (closed()) co_return fail(Error::wrap("host closed", ErrClosed));
  auto t = impl_->quic->endpoint();
  if (!t) co_return std::unexpected(t.error());
  auto transport = *t;
  co_return co_await transport->send_datagram(to, std::move(data));
}

void Host::push_identify() {
  auto self = shared_from_this();
  for (auto& c : impl_->list.all()) {
    if (!impl_->peers.supports(c->info.peer, std::string(kIdentifyPushProtocol))) continue;
    auto own = [self, info = c->info] { return own_identify(*self, self->impl_->opts.agent_version, info); };
    asio::co_spawn(c->strand, push_identify_over(c->mux, std::move(own)), asio::detached);
  }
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
  auto conn = std::make_shared<Conn>();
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
