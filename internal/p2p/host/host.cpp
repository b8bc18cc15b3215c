// The host's facade and the life of its connections: adopted, served, trimmed, closed.
#include "internal/p2p/host/host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "internal/p2p/host/host_impl.hpp"
#include "internal/p2p/host/identify_ping.hpp"

namespace kb::p2p {

namespace {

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

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() { close(); }

const PeerId& Host::id() const { return impl_->self; }
Executor Host::executor() const { return impl_->ex; }
const PrivateKey& Host::identity() const { return impl_->opts.identity; }
PeerStore& Host::peerstore() { return impl_->peers; }
ConnManager& Host::connmgr() { return impl_->cm; }
ResourceManager& Host::resources() { return impl_->rm; }
bool Host::closed() const { return impl_->is_closed; }

std::vector<Multiaddr> Host::listen_addrs() const { return impl_->bound; }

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
Task<void> serve_stream(std::shared_ptr<Host> host, Host::Impl* impl, std::shared_ptr<HostConnection> conn,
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

bool HostInternals::adopt(std::shared_ptr<Host> host, std::shared_ptr<HostConnection> conn) {
  Host::Impl* impl = host->impl_.get();
  // A dial or handshake that finishes after close: nobody would ever close it.
  auto added = impl->list.add(
      conn, [&](size_t from_source) { return !impl->is_closed && room_from_source(*impl, *conn, from_source); });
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

void HostInternals::drop(const std::shared_ptr<Host>& host, const std::shared_ptr<HostConnection>& conn) {
  conn->mux->close();
  report_closed(host, conn);
}

void HostInternals::report_closed(const std::shared_ptr<Host>& host, const std::shared_ptr<HostConnection>& conn) {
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

Task<void> HostInternals::accept_loop(std::shared_ptr<Host> host, std::shared_ptr<HostConnection> conn) {
  Host::Impl* impl = host->impl_.get();
  for (;;) {
    auto s = co_await conn->mux->accept_stream();
    if (!s) break;
    asio::co_spawn(conn->strand, serve_stream(host, impl, conn, std::move(*s)), asio::detached);
  }
  forget(host, conn);
}

void HostInternals::forget(const std::shared_ptr<Host>& host, const std::shared_ptr<HostConnection>& conn) {
  Host::Impl* impl = host->impl_.get();
  if (!impl->list.erase(conn->info.id)) return;
  drop(host, conn);
}

void HostInternals::trim(const std::shared_ptr<Host>& host) {
  Host::Impl* impl = host->impl_.get();
  std::vector<ConnInfo> all = impl->list.over(impl->cm.config().high_water);
  if (all.empty()) return;
  for (uint64_t id : impl->cm.trim(std::move(all), impl->now())) {
    if (auto c = impl->list.find(id)) drop(host, c);
  }
}

Task<void> HostInternals::identify_peer(std::shared_ptr<Host> host, std::shared_ptr<HostConnection> conn) {
  Host::Impl* impl = host->impl_.get();
  co_await identify_connection(conn->mux, conn->info, impl->peers,
                               [impl](const std::string& text) { impl->warn(text); });
}

ConnectionInfo HostInternals::connection_info(const Upgraded& up, Multiaddr local, Multiaddr remote, Direction dir,
                                              Clock::time_point opened, std::string transport, bool limited) {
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
  for (auto& [protocol, handler] : std::exchange(raw->opts.handlers, {}))
    host->set_stream_handler(protocol, std::move(handler));
  raw->quic_half_open = HostInternals::quic_half_open(host);
  auto quic_listens = open_listeners(*raw);
  if (!quic_listens) return std::unexpected(quic_listens.error());
  install_identify_and_ping(host, raw->opts.agent_version);
  HostInternals::start_accepting(host, *quic_listens);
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

void Host::push_identify() {
  auto self = shared_from_this();
  for (auto& c : impl_->list.all()) {
    if (!impl_->peers.supports(c->info.peer, std::string(kIdentifyPushProtocol))) continue;
    auto own = [self, info = c->info] { return own_identify(*self, self->impl_->opts.agent_version, info); };
    asio::co_spawn(c->strand, push_identify_over(c->mux, std::move(own)), asio::detached);
  }
}

}  // namespace kb::p2p
