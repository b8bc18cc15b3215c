// The node's two hosts and its outbound streams.
#include <array>
#include <map>
#include <optional>
#include <utility>

#include "internal/node/reach/dial.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/node/node.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/node/reach/share_addrs.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/node/reach/wake.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/p2p/host/connmgr.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 4> kServerListen{"/ip4/0.0.0.0/tcp/%d", "/ip4/0.0.0.0/udp/%d/quic-v1",
                                                        "/ip6/::/tcp/%d", "/ip6/::/udp/%d/quic-v1"};
constexpr std::array<std::string_view, 4> kClientListen{"/ip6/::/udp/0/quic-v1", "/ip6/::/tcp/0",
                                                        "/ip4/0.0.0.0/udp/0/quic-v1", "/ip4/0.0.0.0/tcp/0"};

// What the connection manager and resource manager of a home allow. Each open device
// tunnel is one inbound stream of its peer, so a peer gets room for all its tunnel slots
// beside the streams the hardened limits give its other requests; otherwise its stream
// limit would stop tunnels (a reset, or a wait on QUIC) before the home answers "busy".
void hardening_options(p2p::HostOptions& o) {
  auto limits = p2p::hardened_limits();
  limits.peer.streams_inbound += TunnelState::kSlots;
  limits.peer.streams += TunnelState::kSlots;
  o.limits = std::make_shared<p2p::ResourceLimits>(limits);
  o.connmgr = std::make_shared<p2p::ConnManagerConfig>(p2p::ConnManagerConfig{
      .low_water = 32,
      .high_water = 96,
      .grace_period = 60s,
  });
  o.admission = p2p::hardened_admission();
}

// `port` fills the formats' %d; without it the texts are used as they are.
Result<void> add_listen(p2p::HostOptions& o, std::span<const std::string_view> formats, std::optional<int> port) {
  for (auto f : formats) {
    auto a = p2p::Multiaddr::parse(port ? util::sprintf(f, *port) : std::string(f));
    if (!a) return fail(a.error());
    o.listen_addrs.push_back(std::move(*a));
  }
  return {};
}

Error deadline_exceeded() { return Error::wrap("context deadline exceeded", p2p::ErrTimeout); }

Clock::duration left(Clock::time_point deadline) { return std::max(deadline - Clock::now(), Clock::duration::zero()); }

// Whole seconds, or tenths of a second, for the dial lines.
Clock::duration round_to(Clock::duration d, Clock::duration unit) { return (d + unit / 2) / unit * unit; }

// Returns once the peer's connections are no longer all relayed (a direct one came, or
// none is left), or at `until`. The host tells of every connection that opens or closes,
// so each change is looked at when it happens.
Task<void> wait_direct(p2p::Host& host, const p2p::PeerId& peer, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  auto changed = std::make_shared<Wake>(ex, false);
  struct Subscription {
    p2p::Host& host;
    std::uint64_t token;
    ~Subscription() { host.unsubscribe(token); }
  } sub{host, host.subscribe([changed, peer](const p2p::HostEvent& ev) {
          const p2p::ConnectionInfo* c = nullptr;
          if (const auto* opened = std::get_if<p2p::ConnectionOpened>(&ev)) c = &opened->conn;
          if (const auto* closed = std::get_if<p2p::ConnectionClosed>(&ev)) c = &closed->conn;
          if (c && c->peer == peer) changed->set();
        })};
  asio::steady_timer timer(ex, until);
  while (only_relayed(host.connections(peer))) {
    auto r = co_await (changed->wait() || timer.async_wait(use_tuple));
    if (r.index() == 1) break;
  }
}

}  // namespace

std::function<void(std::string)> Node::host_log() const {
  return [weak = weak_from_this()](std::string text) {
    if (auto n = weak.lock()) n->emit(ev::HostWarning{std::move(text)});
  };
}

std::function<bool(const p2p::PeerId&)> Node::paired_protection() const {
  return [weak = weak_from_this()](const p2p::PeerId& peer) {
    auto n = weak.lock();
    return n && n->pairing_service_.paired().has(peer.to_base58());
  };
}

Result<p2p::HostOptions> Node::server_options() const {
  p2p::HostOptions o;
  hardening_options(o);
  o.protect = paired_protection();
  o.identity = priv_;
  if (auto r = add_listen(o, kServerListen, opt_.port); !r) return fail(r.error());
  o.log = host_log();
  for (const auto& extra : opt_.extra_options) extra(o);
  return o;
}

p2p::HostOptions Node::client_options() const {
  p2p::HostOptions o;
  o.identity = priv_;
  o.protect = paired_protection();
  o.log = host_log();
  for (const auto& extra : opt_.extra_options) extra(o);
  (void)add_listen(o, kClientListen, std::nullopt);  // fixed texts, always valid
  return o;
}

p2p::StreamHandler Node::msg_handler() {
  return [self = weak_from_this()](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
    if (auto n = self.lock()) co_await n->handle_msg(std::move(s), std::move(info));
  };
}

void Node::add_handlers(p2p::HostOptions& o) {
  o.handlers.emplace_back(std::string(proto::Pair), handle_pair());
  auto self = weak_from_this();
  o.handlers.emplace_back(std::string(proto::Msg), require_paired(msg_handler()));
  o.handlers.emplace_back(std::string(proto::File),
                          require_paired(require_inbox(
                              [self](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
                                if (auto n = self.lock()) co_await n->handle_file(std::move(s), std::move(info));
                              })));
  o.handlers.emplace_back(std::string(proto::Info),
                          require_paired_frame([self](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
                            if (auto n = self.lock()) co_await n->share_service_.handle_info(std::move(s), std::move(info));
                          }));
  o.handlers.emplace_back(std::string(proto::Share),
                          require_paired_frame([self](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
                            if (auto n = self.lock()) co_await n->share_service_.handle_share(std::move(s), std::move(info));
                          }));
  o.handlers.emplace_back(std::string(proto::Tunnel),
                          require_paired_frame([self](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) -> Task<void> {
                            if (auto n = self.lock()) co_await n->tunnels_.handle_tunnel(std::move(s), std::move(info));
                          }));
}

void Node::add_client_handlers(p2p::HostOptions& o) {
  o.handlers.emplace_back(std::string(proto::Msg), require_saved_home(msg_handler()));
}

Result<std::pair<std::shared_ptr<p2p::Host>, std::shared_ptr<WanState>>> Node::build_host(p2p::HostOptions o,
                                                                                           bool is_host) {
  WanConfig cfg;
  cfg.is_host = is_host;
  cfg.bootstrap = *opt_.bootstrap;
  cfg.txt = opt_.txt_resolver;
  cfg.workers = opt_.workers;
  cfg.data_dir = opt_.data_dir;
  cfg.clock = opt_.wan_clock;
  cfg.relays = static_relays();
  cfg.shared = opt_.wan_shared;
  cfg.logf = [weak = weak_from_this()](std::string text) {
    if (auto n = weak.lock()) n->emit(ev::WanLine{std::move(text)});
  };
  auto wan = WanState::make(ex_, std::move(cfg));
  wan->apply_options(o);
  auto host = p2p::Host::create(ex_, std::move(o));
  if (!host) {
    wan->close();
    return fail(host.error());
  }
  if (auto r = wan->attach(*host); !r) {
    wan->close();
    (*host)->close();
    return fail(r.error());
  }
  if (is_host) wan->keep_own_relay_reservations(static_relays());
  wan->watch_direct_connections();
  if (is_host) wan->keep_stable_mapping(opt_.data_dir, opt_.port, opt_.port_mapper);
  return std::pair{std::move(*host), std::move(wan)};
}

Result<void> Node::start_host() {
  std::lock_guard lk(mu_);
  if (srv_) return {};
  if (cli_) {
    if (cli_wan_) std::exchange(cli_wan_, nullptr)->close();
    std::exchange(cli_, nullptr)->close();
  }

  auto opts = server_options();
  if (!opts) return fail(opts.error());
  // Old partial files go before any peer can send new ones.
  if (opt_.recv_dir) {
    const auto dir = opt_.recv_dir();
    if (!dir.empty()) {
      (void)util::make_dir_all(dir, 0700);
      cleanup_part_files(dir);
    }
  }
  cleanup_share_part_files();
  // The host serves its protocols from its first connection on: a peer that reaches a
  // home while it starts never hears that the home lacks them.
  add_handlers(*opts);
  auto built = build_host(std::move(*opts), true);
  if (!built) return fail(util::errorf("start host on port %d: %w", opt_.port, built.error()));
  srv_ = std::move(built->first);
  srv_wan_ = std::move(built->second);
  emit(ev::HostStart{std::string(kCoreVersion), id_.to_base58(), opt_.port, pairing_service_.paired().count()});
  return {};
}

void Node::stop_host() {
  std::shared_ptr<p2p::Host> srv;
  std::shared_ptr<WanState> wan;
  {
    std::lock_guard lk(mu_);
    srv = std::exchange(srv_, nullptr);
    wan = std::exchange(srv_wan_, nullptr);
  }
  // A code never outlives the server host; its pending expiry timers are moot now.
  end_pairing();
  pairing_service_.stop();
  if (wan) wan->close();
  if (!srv) return;
  srv->close();
  emit(ev::HostStop{});
}

void Node::close() {
  stop_host();
  if (opt_.port_mapper) opt_.port_mapper->close();
  std::lock_guard lk(mu_);
  if (cli_wan_) std::exchange(cli_wan_, nullptr)->close();
  if (cli_) std::exchange(cli_, nullptr)->close();
}

bool Node::running() const {
  std::lock_guard lk(mu_);
  return srv_ != nullptr;
}

Result<std::shared_ptr<p2p::Host>> Node::dial_host() {
  std::lock_guard lk(mu_);
  if (srv_) return srv_;
  if (cli_) return cli_;
  auto o = client_options();
  add_client_handlers(o);
  auto built = build_host(std::move(o), false);
  if (!built) return fail(built.error());
  cli_ = std::move(built->first);
  cli_wan_ = std::move(built->second);
  return cli_;
}

std::shared_ptr<WanState> Node::wan() const {
  std::lock_guard lk(mu_);
  return srv_ ? srv_wan_ : cli_wan_;
}

std::shared_ptr<WanState> Node::wan_of(const p2p::Host& host) const {
  std::lock_guard lk(mu_);
  if (srv_.get() == &host) return srv_wan_;
  if (cli_.get() == &host) return cli_wan_;
  return nullptr;
}

std::vector<std::string> Node::relay_circuit_addrs() const {
  std::vector<std::string> out;
  auto w = wan();
  if (!w) return out;
  for (const auto& a : dedupe_addrs(w->relay_addrs())) {
    auto text = a.to_string();
    if (text.find("p2p-circuit") == std::string::npos) text += "/p2p-circuit";
    out.push_back(std::move(text));
  }
  return out;
}

util::Json Node::direct_stats() const {
  const auto counts = opt_.wan_shared->counters();
  const std::shared_ptr<p2p::Host> host = current_host();
  util::Json paths = util::Json::object();
  if (host) {
    std::vector<p2p::PeerId> peers;
    for (const auto& c : host->connections()) {
      if (std::find(peers.begin(), peers.end(), c.peer) == peers.end()) peers.push_back(c.peer);
    }
    std::map<std::string, std::string> sorted;
    for (const auto& p : peers) sorted[p.to_base58()] = conn_path(host->connections(p));
    for (auto& [id, path] : sorted) paths[id] = path;
  }
  util::Json stable = nullptr;
  for (const auto& a : opt_.wan_shared->stable_addrs()) {
    if (stable.is_null()) stable = util::Json::array();
    stable.push_back(a.to_string());
  }
  // A map of the state object: its keys go out in byte order.
  util::Json out = util::Json::object();
  out["directUpgrades"] = counts.direct_upgrades;
  out["peerPaths"] = std::move(paths);
  out["relayedEpisodes"] = counts.relayed_episodes;
  out["stableMapped"] = std::move(stable);
  out["successRate"] = success_rate(counts.direct_upgrades, counts.relayed_episodes);
  return out;
}

std::shared_ptr<p2p::Host> Node::current_host() const {
  std::lock_guard lk(mu_);
  return srv_ ? srv_ : cli_;
}

Result<void> Node::check_relay_limit(const p2p::MuxedStream& s, std::int64_t bytes) const {
  const auto* conn = stream_conn(s);
  if (!conn) return {};
  std::vector<std::string> relays;
  for (const auto& r : static_relays()) relays.push_back(r.id.to_base58());
  return node::check_relay_limit(*conn, bytes, relays);
}

Task<Result<std::shared_ptr<p2p::MuxedStream>>> Node::open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                             std::string protocol, Clock::time_point until) {
  auto got = dial_host();
  if (!got) co_return fail(util::errorf("%w: start node: %v", ErrConnectFailed, got.error()));
  std::shared_ptr<p2p::Host> host = *got;
  if (peer == host->id()) co_return fail(ErrSelf);
  const Clock::time_point deadline = std::min(Clock::now() + kOpenTimeout, until);
  note_hint_relays(peer, addrs);

  PeerAddrInfo target;
  target.id = peer;
  target.addrs = addrs;
  auto route = co_await connect_target(host, std::move(target), deadline);
  if (!route) co_return fail(util::errorf("%w: %v", ErrConnectFailed, route.error()));

  if (only_relayed(host->connections(peer)) && !opt_.wan_shared->switches().relay_only) {
    const auto begin = Clock::now();
    co_await wait_direct(*host, peer, std::min(begin + kDirectWait, deadline));
    const auto waited = Clock::now() - begin;
    if (only_relayed(host->connections(peer))) {
      emit(ev::NoDirectUpgrade{round_to(waited, std::chrono::seconds(1))});
    } else {
      emit(ev::DirectUpgrade{round_to(waited, std::chrono::milliseconds(100)), conn_path(host->connections(peer))});
    }
  }
  host->connmgr().protect(peer, "fernhold-target");
  emit(ev::Connected{peer.to_base58(), *route, conn_desc(best_conn(host->connections(peer)))});
  remember_host(*host, peer, addrs);

  std::vector<std::string> protocols{std::move(protocol)};
  // Only over the connection made or found above: should the peer have closed it since,
  // the attempt fails at once as stale, and retry_stale dials afresh with the caller's
  // addresses rather than the host redialling with none of them.
  const p2p::StreamOptions limited{.allow_limited = true, .no_dial = true};
  auto s = co_await util::with_timeout(host->new_stream(peer, std::move(protocols), limited), left(deadline),
                                       deadline_exceeded());
  if (!s) co_return fail(s.error());
  // The host opens on its best connection: the first unlimited one, else the first.
  const auto conns = host->connections(peer);
  auto on = std::find_if(conns.begin(), conns.end(), [](const auto& c) { return !c.limited; });
  if (on == conns.end()) on = conns.begin();
  if (on == conns.end()) co_return std::move(s->first);
  co_return std::make_shared<ConnStream>(std::move(s->first), *on);
}

Task<Result<void>> Node::retry_stale(p2p::PeerId peer, std::function<Task<Result<void>>()> op) {
  auto r = co_await op();
  if (r || !looks_stale(r.error())) co_return r;
  if (auto host = dial_host()) (*host)->close_peer(peer);
  co_return co_await op();
}

std::vector<std::string> Node::share_addrs() const {
  std::shared_ptr<p2p::Host> srv;
  {
    std::lock_guard lk(mu_);
    srv = srv_;
  }
  if (!srv) return {};
  std::vector<std::string> stable;
  for (const auto& a : opt_.wan_shared->stable_addrs()) stable.push_back(a.to_string());
  return rank_share_addrs(srv->addrs(), virtual_ips(), stable);
}

}  // namespace kb::node
