// The relay list, the rendezvous key, the process-wide lists and one host's
// reachability state with its DHT, relays and event watcher.
#include "internal/node/reach/wan.hpp"

#include <algorithm>
#include <cstdlib>

#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/autonat/autonat.hpp"
#include "internal/p2p/dcutr/dcutr.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/relay/relay.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

std::mutex relays_mu;
std::vector<PeerAddrInfo> static_relay_list;  // guarded by relays_mu

std::mutex stable_mu;
std::vector<p2p::Multiaddr> stable_list;  // guarded by stable_mu

std::mutex counters_mu;
DirectCounters counters;  // guarded by counters_mu

bool is_field_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }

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

// ---- relay list ----

Result<std::vector<PeerAddrInfo>> parse_addr_info_list(std::string_view text) {
  std::vector<p2p::Multiaddr> addrs;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_field_separator(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_field_separator(text[j])) ++j;
    if (j > i) {
      const auto field = text.substr(i, j - i);
      auto a = p2p::Multiaddr::parse(field);
      if (!a) return fail(util::errorf("invalid multiaddress %q: %w", field, a.error()));
      addrs.push_back(std::move(*a));
    }
    i = j;
  }
  std::vector<PeerAddrInfo> out;
  for (const auto& a : addrs) {
    auto [transport, idBytes] = a.split_peer();
    Result<p2p::PeerId> id = fail("no peer id");
    if (idBytes) id = p2p::PeerId::from_bytes(*idBytes);
    if (!id) {
      return fail(util::errorf("relay address must end with /p2p/RELAY_ID: %w", Error("invalid p2p multiaddr")));
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const PeerAddrInfo& r) { return r.id == *id; });
    if (it == out.end()) {
      out.push_back(PeerAddrInfo{*id, {}});
      it = std::prev(out.end());
    }
    if (!transport.empty()) it->addrs.push_back(std::move(transport));
  }
  return out;
}

Result<void> set_relays(std::string_view text) {
  auto list = parse_addr_info_list(text);
  if (!list) return fail(list.error());
  std::lock_guard lk(relays_mu);
  static_relay_list = std::move(*list);
  return {};
}

std::vector<PeerAddrInfo> current_relays() {
  std::lock_guard lk(relays_mu);
  return static_relay_list;
}

std::string relay_list_text(std::string_view setting) {
  const char* env = std::getenv("FERNHOLD_RELAYS");
  const auto trimmed = env ? util::trim_space(env) : std::string_view();
  return std::string(trimmed.empty() ? setting : trimmed);
}

p2p::Cid rendezvous_cid(const p2p::PeerId& peer) {
  const std::string key = "fernhold/host/v1/" + peer.to_base58();
  return p2p::Cid{p2p::kCodecRaw,
                  p2p::Multihash::sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})};
}

std::map<std::string, std::vector<p2p::Multiaddr>> group_by_relay(const std::vector<p2p::Multiaddr>& addrs) {
  std::map<std::string, std::vector<p2p::Multiaddr>> out;
  for (const auto& a : addrs) {
    std::string text = a.to_string();
    if (auto cut = text.find("/p2p-circuit"); cut != std::string::npos) text.resize(cut);
    const auto at = text.rfind("/p2p/");
    if (at == std::string::npos) continue;
    out[text.substr(at + 5)].push_back(a);
  }
  return out;
}

// ---- stable addresses and counters ----

std::vector<p2p::Multiaddr> stable_addrs_snapshot() {
  std::lock_guard lk(stable_mu);
  return stable_list;
}

void set_stable_addrs(std::vector<p2p::Multiaddr> addrs) {
  std::lock_guard lk(stable_mu);
  stable_list = std::move(addrs);
}

std::vector<p2p::Multiaddr> filter_stray_mappings(std::vector<p2p::Multiaddr> addrs) {
  const auto stable = stable_addrs_snapshot();
  if (stable.empty()) return addrs;
  const auto ip = stable.front().value_for(p2p::ma::IP4);
  const auto port = stable.front().value_for(p2p::ma::TCP);
  std::erase_if(addrs, [&](const p2p::Multiaddr& a) {
    if (!ip || a.value_for(p2p::ma::IP4) != ip || is_circuit(a)) return false;
    auto own = a.value_for(p2p::ma::TCP);
    if (!own) own = a.value_for(p2p::ma::UDP);
    return own != port;
  });
  return addrs;
}

DirectCounters direct_counters() {
  std::lock_guard lk(counters_mu);
  return counters;
}

namespace detail {
void count_episode() {
  std::lock_guard lk(counters_mu);
  ++counters.relayed_episodes;
}
void count_upgrade() {
  std::lock_guard lk(counters_mu);
  ++counters.direct_upgrades;
}
}  // namespace detail

std::shared_ptr<WanClock> system_wan_clock() { return std::make_shared<SystemClock>(); }

// ---- the state ----

WanState::WanState(Executor ex, WanConfig cfg)
    : ex_(ex),
      cfg_(std::move(cfg)),
      hole_punch_(!env_switch("FERNHOLD_NO_HOLEPUNCH") && !env_switch("FERNHOLD_RELAY_ONLY")),
      force_private_(cfg_.is_host && env_switch("FERNHOLD_FORCE_PRIVATE")),
      done_(ex, true),
      boot_done_(ex, true),
      addr_changed_(ex, false) {}

std::shared_ptr<WanState> WanState::make(Executor ex, WanConfig cfg) {
  if (!cfg.clock) cfg.clock = system_wan_clock();
  return std::make_shared<WanState>(std::move(ex), std::move(cfg));
}

void WanState::apply_options(p2p::HostOptions& o) {
  o.address_factory = [weak = weak_from_this()](std::vector<p2p::Multiaddr> addrs) {
    auto self = weak.lock();
    return self ? self->advertised(std::move(addrs)) : addrs;
  };
}

std::vector<p2p::Multiaddr> WanState::advertised(std::vector<p2p::Multiaddr> addrs) const {
  auto out = filter_stray_mappings(std::move(addrs));
  for (auto& a : stable_addrs_snapshot()) out.push_back(std::move(a));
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
  asio::co_spawn(asio::make_strand(ex_),
                 [self = shared_from_this(), task = std::move(task)]() -> Task<void> { co_await task(self); },
                 asio::detached);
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
  if (cfg_.is_host) {
    const auto key = rendezvous_cid(host->id());
    spawn([key](std::shared_ptr<WanState> self) -> Task<void> {
      auto attempt = [self, key]() { return self->announce_once(key); };
      auto last = [self]() { return self->last_announce(); };
      co_await announce_schedule(*self->cfg_.clock, self->done_, self->addr_changed_, AnnounceTimes{}, attempt, last);
    });
  }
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

Task<void> WanState::announce_once(p2p::Cid key) {
  co_await wait_bootstrap(kAnnounceBootWait);
  auto d = dht();
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (done_.is_set()) co_return;
    if (d->routing_table_size() == 0) {
      co_await sleep_ctx(5s);
      continue;
    }
    auto r = co_await under_ctx(d->provide(key), kProvideTimeout);
    if (r) {
      {
        std::lock_guard lk(mu_);
        last_announce_ = cfg_.clock->now();
      }
      log("[WAN] announced in DHT (Peer ID lookup ready)");
      co_return;
    }
    co_await sleep_ctx(10s);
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

// ---- the announcement schedule ----

Task<void> announce_schedule(WanClock& clock, Wake& done, Wake& addr_changed, AnnounceTimes times,
                            std::function<Task<void>()> attempt,
                            std::function<std::chrono::system_clock::time_point()> last_announce) {
  using namespace asio::experimental::awaitable_operators;
  co_await (clock.sleep(times.first) || done.wait());
  co_await attempt();
  auto next = clock.now() + times.period;
  while (!done.is_set()) {
    const auto wait = std::max<Clock::duration>(next - clock.now(), Clock::duration::zero());
    auto r = co_await (clock.sleep(wait) || addr_changed.wait() || done.wait());
    if (done.is_set()) co_return;
    if (r.index() == 0) {
      co_await attempt();
      const auto now = clock.now();
      while (next <= now) next += times.period;
      continue;
    }
    if (r.index() != 1 || !std::get<1>(r)) continue;
    if (clock.now() - last_announce() < times.min_gap) continue;
    co_await (clock.sleep(times.settle) || done.wait());
    if (done.is_set()) co_return;
    addr_changed.take();
    co_await attempt();
  }
}

// ---- the DHT as the dial strategy asks it ----

namespace {

class DhtRouting final : public PeerRouting {
 public:
  explicit DhtRouting(std::weak_ptr<WanState> wan) : wan_(std::move(wan)) {}

  Task<void> wait_bootstrap(p2p::Host&, Clock::duration max) override {
    if (auto w = wan_.lock()) co_await w->wait_bootstrap(max);
  }

  bool has_peers(p2p::Host&) override {
    auto d = dht();
    return d && d->routing_table_size() > 0;
  }

  Task<Result<PeerAddrInfo>> find_peer(p2p::Host&, p2p::PeerId peer) override {
    auto d = dht();
    if (!d) co_return fail("no DHT");
    auto r = co_await d->find_peer(std::move(peer));
    if (!r) co_return fail(r.error());
    co_return PeerAddrInfo{std::move(r->id), std::move(r->addrs)};
  }

  Task<Result<std::vector<PeerAddrInfo>>> find_providers(p2p::Host&, p2p::Cid key) override {
    auto d = dht();
    if (!d) co_return fail("no DHT");
    std::vector<PeerAddrInfo> out;
    auto r = co_await d->find_providers(std::move(key), 0, [&out](const p2p::PeerAddrs& p) {
      out.push_back(PeerAddrInfo{p.id, p.addrs});
      return true;
    });
    if (!r && out.empty()) co_return fail(r.error());
    co_return out;
  }

 private:
  std::shared_ptr<p2p::Dht> dht() const {
    auto w = wan_.lock();
    return w ? w->dht() : nullptr;
  }
  std::weak_ptr<WanState> wan_;
};

}  // namespace

std::shared_ptr<PeerRouting> WanState::routing() {
  // With no bootstrap peer and an empty table the DHT has nobody to ask: a lookup would
  // only wait out the caller's time.
  auto d = dht();
  if (!d || (boot_total() == 0 && d->routing_table_size() == 0)) return nullptr;
  return std::make_shared<DhtRouting>(weak_from_this());
}

}  // namespace kb::node
