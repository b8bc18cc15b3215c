// One host's reachability state: its DHT, relays, hole punching and AutoNAT, the event
// watcher and the bootstrap.
#include "internal/node/reach/wan/state.hpp"

#include <algorithm>

#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/autonat/autonat.hpp"
#include "internal/p2p/dcutr/dcutr.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/relay/relay.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

class SystemClock final : public WanClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep(Clock::duration d) override { co_await util::sleep_for(d); }
};

// The automatic relay service's candidates when no own relays are configured.
Task<std::vector<p2p::RelayCandidate>> relay_source(std::shared_ptr<WanState> self, std::size_t n) {
  std::vector<p2p::RelayCandidate> out;
  if (!self) co_return out;
  for (auto& c : self->relay_candidates(n)) out.push_back(p2p::RelayCandidate{std::move(c.id), std::move(c.addrs)});
  co_return out;
}

}  // namespace

std::shared_ptr<WanClock> system_wan_clock() { return std::make_shared<SystemClock>(); }

// ---- the state ----

WanState::WanState(Executor ex, WanConfig cfg)
    : ex_(ex),
      cfg_(std::move(cfg)),
      hole_punch_(cfg_.shared->switches().hole_punch()),
      force_private_(cfg_.is_host && cfg_.shared->switches().force_private),
      done_(ex, true),
      boot_done_(ex, true),
      addr_changed_(ex, false) {}

std::shared_ptr<WanState> WanState::make(Executor ex, WanConfig cfg) {
  if (!cfg.clock) cfg.clock = system_wan_clock();
  if (!cfg.shared) cfg.shared = std::make_shared<WanShared>(WanSwitches::from_env());
  return std::make_shared<WanState>(std::move(ex), std::move(cfg));
}

void WanState::apply_options(p2p::HostOptions& o) {
  o.address_factory = [weak = weak_from_this()](std::vector<p2p::Multiaddr> addrs) {
    auto self = weak.lock();
    return self ? self->advertised(std::move(addrs)) : addrs;
  };
}

std::vector<p2p::Multiaddr> WanState::advertised(std::vector<p2p::Multiaddr> addrs) const {
  auto out = cfg_.shared->filter_stray_mappings(std::move(addrs));
  for (auto& a : cfg_.shared->stable_addrs()) out.push_back(std::move(a));
  for (auto& a : relay_addrs()) {
    out.push_back(is_circuit(a) ? std::move(a) : a.with(p2p::MultiaddrComponent{p2p::ma::P2P_CIRCUIT, {}}));
  }
  return dedupe_addrs(std::move(out));
}

std::shared_ptr<p2p::Host> WanState::host() const {
  std::lock_guard lk(mu_);
  return h_;
}

std::shared_ptr<p2p::Dht> WanState::dht() const {
  std::lock_guard lk(mu_);
  return kdht_;
}

std::vector<p2p::Multiaddr> WanState::relay_addrs() const {
  std::lock_guard lk(mu_);
  return relay_addrs_;
}

std::chrono::system_clock::time_point WanState::last_announce() const {
  std::lock_guard lk(mu_);
  return last_announce_;
}

int WanState::boot_ok() const {
  std::lock_guard lk(mu_);
  return boot_ok_;
}

void WanState::spawn(std::function<Task<void>(std::shared_ptr<WanState>)> task) {
  // Each task on a strand of its own: the halves of its races, and the wake-ups that end
  // them, never run at once.
  asio::co_spawn(
      asio::make_strand(ex_),
      [self = shared_from_this(), task = std::move(task)]() -> Task<void> { co_await task(self); }, asio::detached);
}

Task<bool> WanState::sleep_ctx(Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (done_.is_set()) co_return false;
  co_await (cfg_.clock->sleep(d) || done_.wait());
  co_return !done_.is_set();
}

Result<void> WanState::attach(std::shared_ptr<p2p::Host> host) {
  {
    std::lock_guard lk(mu_);
    h_ = host;
  }
  // Subscribed first: forced private reachability is announced as AutoNAT starts.
  watch_events();
  p2p::DhtOptions dopts;
  dopts.bootstrap_peers = cfg_.bootstrap;
  dopts.txt_resolver = cfg_.txt;
  dopts.workers = cfg_.workers;
  dopts.dial_timeout = kConnectTimeout;
  auto d = p2p::Dht::create(ex_, host, std::move(dopts));
  if (!d) return fail(d.error());

  auto relay = p2p::RelayClient::attach(host);
  std::shared_ptr<p2p::Dcutr> dcutr;
  if (hole_punch_) dcutr = p2p::Dcutr::attach(host, relay);
  p2p::AutoNatOptions nopts;
  nopts.force_private = force_private_;
  auto autonat = p2p::AutoNat::start(ex_, host, nopts);
  std::shared_ptr<p2p::AutoRelay> autorelay;
  if (cfg_.is_host) {
    p2p::AutoRelayOptions ropts;
    const auto own = cfg_.relays;
    if (!own.empty()) {
      for (const auto& r : own) ropts.static_relays.push_back(p2p::RelayCandidate{r.id, r.addrs});
      ropts.boot_delay = 2s;
      ropts.min_candidates = 1;
      ropts.max_reservations = own.size();
    } else {
      ropts.peer_source = [weak = weak_from_this()](std::size_t n) { return relay_source(weak.lock(), n); };
      ropts.boot_delay = 30s;
      ropts.max_reservations = 2;
    }
    autorelay = p2p::AutoRelay::start(host, relay, std::move(ropts));
  }
  {
    std::lock_guard lk(mu_);
    kdht_ = *d;
    relay_ = relay;
    dcutr_ = dcutr;
    autonat_ = autonat;
    autorelay_ = autorelay;
  }
  if (!cfg_.data_dir.empty()) {
    std::lock_guard lk(known_hosts_mu());
    for (const auto& [id, row] : load_known(cfg_.data_dir)) set_known_relays(id, row.relays);
  }
  spawn([](std::shared_ptr<WanState> self) { return self->bootstrap_task(); });
  for (const auto& r : cfg_.relays) {
    spawn([r](std::shared_ptr<WanState> self) { return self->connect_own_relay(r); });
  }
  if (cfg_.is_host) announce(rendezvous_cid(host->id()));
  return {};
}

void WanState::close() {
  done_.set();
  std::shared_ptr<p2p::Host> h;
  std::shared_ptr<p2p::Dht> d;
  std::shared_ptr<p2p::AutoNat> an;
  std::shared_ptr<p2p::AutoRelay> ar;
  std::uint64_t sub = 0;
  {
    std::lock_guard lk(mu_);
    h = h_;
    d = kdht_;
    an = autonat_;
    ar = autorelay_;
    sub = std::exchange(sub_, 0);
  }
  if (h && sub) h->unsubscribe(sub);
  if (ar) ar->stop();
  if (an) an->close();
  if (d) d->close();
}

void WanState::watch_events() {
  auto h = host();
  const auto token = h->subscribe([weak = weak_from_this()](const p2p::HostEvent& ev) {
    if (auto self = weak.lock()) self->on_event(ev);
  });
  std::lock_guard lk(mu_);
  sub_ = token;
}

void WanState::on_event(const p2p::HostEvent& ev) {
  if (done_.is_set()) return;
  if (const auto* r = std::get_if<p2p::LocalReachabilityChanged>(&ev)) {
    if (cfg_.is_host) log("[WAN] reachability: %s", p2p::reachability_text(r->reachability));
  } else if (std::holds_alternative<p2p::LocalAddressesUpdated>(ev)) {
    mark_addr_changed();
  } else if (const auto* relays = std::get_if<p2p::RelayAddressesUpdated>(&ev)) {
    {
      std::lock_guard lk(mu_);
      relay_addrs_ = relays->addrs;
    }
    if (cfg_.is_host) {
      log("[WAN] relay reservations: %d relay(s) %v", group_by_relay(relays->addrs).size(), relays->addrs);
    }
    mark_addr_changed();
  }
}

Task<void> WanState::bootstrap_task() {
  using namespace asio::experimental::awaitable_operators;
  auto d = dht();
  auto r = co_await (d->bootstrap() || done_.wait());
  if (r.index() == 0) {
    const int reached = static_cast<int>(std::get<0>(r).reached);
    {
      std::lock_guard lk(mu_);
      boot_ok_ = reached;
    }
    // Over before it is told: a lookup that starts on the line finds the bootstrap ended.
    boot_done_.set();
    log("[WAN] DHT bootstrap %d/%d peers", reached, boot_total());
  }
  boot_done_.set();
}

Task<void> WanState::connect_own_relay(PeerAddrInfo relay) {
  auto h = host();
  auto r = co_await under_ctx(h->connect(relay.id, relay.addrs), kConnectTimeout);
  if (!r && !done_.is_set()) log("[WAN] own relay %s unreachable: %v", short_id(relay.id), r.error());
}

Task<void> WanState::wait_bootstrap(Clock::duration max) {
  using namespace asio::experimental::awaitable_operators;
  // The routing table tells nobody when it grows: it is looked at again every 250 ms of
  // the reachability clock, until the bootstrap ends or `max` has passed on that clock.
  const auto start = cfg_.clock->now();
  for (;;) {
    auto d = dht();
    if (d && d->routing_table_size() > 3) co_return;
    if (boot_done_.is_set() || done_.is_set()) co_return;
    const auto left = max - std::chrono::duration_cast<Clock::duration>(cfg_.clock->now() - start);
    if (left <= Clock::duration::zero()) co_return;
    auto r = co_await (cfg_.clock->sleep(std::min<Clock::duration>(250ms, left)) || boot_done_.wait() || done_.wait());
    if (r.index() != 0) co_return;
  }
}

std::vector<PeerAddrInfo> WanState::relay_candidates(std::size_t n) {
  auto h = host();
  std::vector<PeerAddrInfo> out;
  if (!h) return out;
  std::vector<p2p::PeerId> order;
  if (auto d = dht()) order = d->routing_table_peers();
  for (const auto& c : h->connections()) order.push_back(c.peer);
  std::vector<p2p::PeerId> seen;
  for (const auto& p : order) {
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    if (out.size() >= n) continue;
    auto addrs = h->peerstore().addrs(p, Clock::now());
    if (addrs.empty()) continue;
    out.push_back(PeerAddrInfo{p, std::move(addrs)});
  }
  return out;
}

}  // namespace kb::node
