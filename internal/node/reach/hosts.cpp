// The node's two hosts and its outbound streams.
#include <array>
#include <map>
#include <optional>
#include <utility>

#include "internal/node/reach/host_service.hpp"

#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/reach/share_addrs.hpp"
#include "internal/node/reach/wake.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/node/tunnel/tunnel.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/host/connmgr.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/sys/files.hpp"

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

HostService::HostService(NodeContext& ctx, const Options& opt, const p2p::PrivateKey& priv, Hooks hooks)
    : ctx_(ctx), ex_(ctx.executor()), opt_(opt), priv_(priv), id_(ctx.peer_id()), hooks_(std::move(hooks)) {}

void HostService::close_hosts() {
  std::lock_guard lk(mu_);
  if (srv_) std::exchange(srv_, nullptr)->close();
  if (cli_) std::exchange(cli_, nullptr)->close();
}

std::function<void(std::string)> HostService::host_log() const {
  return [life = ctx_.lifetime(), ctx = &ctx_](std::string text) {
    if (auto alive = life.lock()) ctx->emit(ev::HostWarning{std::move(text)});
  };
}

std::function<bool(const p2p::PeerId&)> HostService::paired_protection() const {
  return [life = ctx_.lifetime(), is_paired = hooks_.is_paired](const p2p::PeerId& peer) {
    auto alive = life.lock();
    return alive && is_paired(peer.to_base58());
  };
}

Result<p2p::HostOptions> HostService::server_options() const {
  p2p::HostOptions o;
  hardening_options(o);
  o.protect = paired_protection();
  o.identity = priv_;
  if (auto r = add_listen(o, kServerListen, opt_.port); !r) return fail(r.error());
  o.log = host_log();
  for (const auto& extra : opt_.extra_options) extra(o);
  return o;
}

p2p::HostOptions HostService::client_options() const {
  p2p::HostOptions o;
  o.identity = priv_;
  o.protect = paired_protection();
  o.log = host_log();
  for (const auto& extra : opt_.extra_options) extra(o);
  (void)add_listen(o, kClientListen, std::nullopt);  // fixed texts, always valid
  return o;
}

Result<std::pair<std::shared_ptr<p2p::Host>, std::shared_ptr<WanState>>> HostService::build_host(p2p::HostOptions o,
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
  cfg.logf = [life = ctx_.lifetime(), ctx = &ctx_](std::string text) {
    if (auto alive = life.lock()) ctx->emit(ev::WanLine{std::move(text)});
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

Result<void> HostService::start_host() {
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
  hooks_.before_start();
  // The host serves its protocols from its first connection on: a peer that reaches a
  // home while it starts never hears that the home lacks them.
  hooks_.server_handlers(*opts);
  auto built = build_host(std::move(*opts), true);
  if (!built) return fail(util::errorf("start host on port %d: %w", opt_.port, built.error()));
  srv_ = std::move(built->first);
  srv_wan_ = std::move(built->second);
  emit(ev::HostStart{std::string(kCoreVersion), id_.to_base58(), opt_.port, hooks_.paired_count()});
  return {};
}

void HostService::stop_host() {
  std::shared_ptr<p2p::Host> srv;
  std::shared_ptr<WanState> wan;
  {
    std::lock_guard lk(mu_);
    srv = std::exchange(srv_, nullptr);
    wan = std::exchange(srv_wan_, nullptr);
  }
  hooks_.after_stop();
  if (wan) wan->close();
  if (!srv) return;
  srv->close();
  emit(ev::HostStop{});
}

void HostService::close() {
  stop_host();
  if (opt_.port_mapper) opt_.port_mapper->close();
  std::lock_guard lk(mu_);
  if (cli_wan_) std::exchange(cli_wan_, nullptr)->close();
  if (cli_) std::exchange(cli_, nullptr)->close();
}

bool HostService::running() const {
  std::lock_guard lk(mu_);
  return srv_ != nullptr;
}

Result<std::shared_ptr<p2p::Host>> HostService::dial_host() {
  std::lock_guard lk(mu_);
  if (srv_) return srv_;
  if (cli_) return cli_;
  auto o = client_options();
  hooks_.client_handlers(o);
  auto built = build_host(std::move(o), false);
  if (!built) return fail(built.error());
  cli_ = std::move(built->first);
  cli_wan_ = std::move(built->second);
  return cli_;
}

std::shared_ptr<WanState> HostService::wan() const {
  std::lock_guard lk(mu_);
  return srv_ ? srv_wan_ : cli_wan_;
}

std::shared_ptr<WanState> HostService::wan_of(const p2p::Host& host) const {
  std::lock_guard lk(mu_);
  if (srv_.get() == &host) return srv_wan_;
  if (cli_.get() == &host) return cli_wan_;
  return nullptr;
}

std::vector<std::string> HostService::relay_circuit_addrs() const {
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

util::Json HostService::direct_stats() const {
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

std::shared_ptr<p2p::Host> HostService::current_host() const {
  std::lock_guard lk(mu_);
  return srv_ ? srv_ : cli_;
}

Result<void> HostService::check_relay_limit(const p2p::MuxedStream& s, std::int64_t bytes) const {
  const auto* conn = stream_conn(s);
  if (!conn) return {};
  std::vector<std::string> relays;
  for (const auto& r : static_relays()) relays.push_back(r.id.to_base58());
  return node::check_relay_limit(*conn, bytes, relays);
}

Task<Result<std::shared_ptr<p2p::MuxedStream>>> HostService::open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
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

Task<Result<void>> HostService::retry_stale(p2p::PeerId peer, std::function<Task<Result<void>>()> op) {
  auto r = co_await op();
  if (r || !looks_stale(r.error())) co_return r;
  if (auto host = dial_host()) (*host)->close_peer(peer);
  co_return co_await op();
}

void HostService::close_peer(const std::string& peer) {
  auto id = p2p::PeerId::parse(peer);
  if (!id) return;
  std::shared_ptr<p2p::Host> srv;
  {
    std::lock_guard lk(mu_);
    srv = srv_;
  }
  if (srv) srv->close_peer(*id);
}

std::vector<std::string> HostService::share_addrs() const {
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
