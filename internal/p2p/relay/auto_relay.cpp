// The automatic relay service: reservations on up to N relays, renewed before they end,
// replaced when a relay goes away, their circuit addresses published on the event bus.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "internal/p2p/relay/relay.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

namespace {
constexpr auto kTick = std::chrono::milliseconds(250);
}

struct AutoRelay::Impl {
  std::weak_ptr<Host> host;
  std::shared_ptr<RelayClient> client;
  AutoRelayOptions opts;
  std::atomic<bool> stopped{false};
  std::atomic<bool> is_private{false};
  uint64_t sub = 0;

  mutable std::mutex mu;
  std::vector<Reservation> held;  // in the order they were made
  std::vector<Multiaddr> published;

  std::vector<Multiaddr> addrs_locked() const {
    std::vector<Multiaddr> out;
    for (const auto& r : held) {
      for (auto& a : r.circuit_addrs()) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
      }
    }
    return out;
  }

  std::vector<Reservation> held_copy() const {
    std::lock_guard lk(mu);
    return held;
  }

  bool holds(const PeerId& relay) const {
    std::lock_guard lk(mu);
    return std::any_of(held.begin(), held.end(), [&](const Reservation& r) { return r.relay == relay; });
  }

  void drop(const PeerId& relay) {
    {
      std::lock_guard lk(mu);
      std::erase_if(held, [&](const Reservation& r) { return r.relay == relay; });
    }
    client->forget_reservation(relay);
  }

  void put(Reservation r) {
    std::lock_guard lk(mu);
    for (auto& h : held) {
      if (h.relay == r.relay) {
        h = std::move(r);
        return;
      }
    }
    held.push_back(std::move(r));
  }

  void publish_if_changed(Host& h) {
    std::vector<Multiaddr> now;
    {
      std::lock_guard lk(mu);
      now = addrs_locked();
      if (now == published) return;
      published = now;
    }
    h.publish(RelayAddressesUpdated{std::move(now)});
  }

  Task<Result<Reservation>> try_reserve(const RelayCandidate& c) {
    auto r = co_await util::with_timeout(client->reserve(c.id, c.addrs), opts.connect_timeout, ErrTimeout);
    co_return r;
  }

  Task<std::vector<RelayCandidate>> candidates(size_t want) {
    if (!opts.static_relays.empty()) co_return opts.static_relays;
    if (!opts.peer_source) co_return std::vector<RelayCandidate>{};
    co_return co_await opts.peer_source(want);
  }

  // One round: renew what ends soon, forget relays that went away, fill up to the number
  // to hold. Gives when the next round is due.
  Task<Clock::time_point> round(std::shared_ptr<Host> h) {
    auto sys_now = std::chrono::system_clock::now();
    for (const auto& r : held_copy()) {
      if (h->connectedness(r.relay) == Connectedness::NotConnected) {
        drop(r.relay);
        continue;
      }
      if (r.expire - sys_now > opts.refresh_before) continue;
      std::vector<Multiaddr> addrs;
      for (const auto& a : r.addrs) addrs.push_back(a.split_peer().first);
      auto again = co_await try_reserve(RelayCandidate{r.relay, addrs});
      if (again)
        put(std::move(*again));
      else
        drop(r.relay);
    }
    bool short_of_relays = false;
    size_t have = held_copy().size();
    if (have < opts.max_reservations) {
      auto cands = co_await candidates(opts.max_reservations - have);
      if (cands.size() < opts.min_candidates) {
        short_of_relays = true;
      } else {
        for (const auto& c : cands) {
          if (stopped || held_copy().size() >= opts.max_reservations) break;
          if (c.id == h->id() || holds(c.id)) continue;
          auto r = co_await try_reserve(c);
          if (r) put(std::move(*r));
        }
        short_of_relays = held_copy().size() < opts.max_reservations;
      }
    }
    publish_if_changed(*h);
    auto next =
        Clock::now() + (short_of_relays ? opts.retry_interval : std::chrono::milliseconds(std::chrono::minutes(10)));
    sys_now = std::chrono::system_clock::now();
    for (const auto& r : held_copy()) {
      auto renew_in = r.expire - opts.refresh_before - sys_now;
      auto at = Clock::now() + std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(renew_in),
                                                         std::chrono::seconds(1));
      next = std::min(next, at);
    }
    co_return next;
  }

  static Task<void> run(std::shared_ptr<Impl> self) {
    bool booted = false;
    Clock::time_point next = Clock::now();
    while (!self->stopped) {
      co_await util::sleep_for(kTick);
      auto h = self->host.lock();
      if (!h || h->closed()) break;
      if (self->opts.wait_for_private && !self->is_private) {
        // Publicly reachable (or not known yet): no relays wanted.
        for (const auto& r : self->held_copy()) self->drop(r.relay);
        self->publish_if_changed(*h);
        booted = false;
        continue;
      }
      if (!booted) {
        // The boot delay counts from when relays are first wanted.
        next = Clock::now() + self->opts.boot_delay;
        booted = true;
      }
      bool lost = false;
      for (const auto& r : self->held_copy()) {
        if (h->connectedness(r.relay) == Connectedness::NotConnected) lost = true;
      }
      if (Clock::now() < next && !lost) continue;
      next = co_await self->round(h);
    }
  }
};

AutoRelay::AutoRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AutoRelay::~AutoRelay() { stop(); }

std::shared_ptr<AutoRelay> AutoRelay::start(std::shared_ptr<Host> host, std::shared_ptr<RelayClient> client,
                                            AutoRelayOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->client = std::move(client);
  impl->opts = std::move(opts);
  std::weak_ptr<Impl> weak = impl;
  impl->sub = host->subscribe([weak](const HostEvent& ev) {
    auto self = weak.lock();
    if (!self) return;
    if (const auto* r = std::get_if<LocalReachabilityChanged>(&ev)) {
      self->is_private = r->reachability == LocalReachabilityChanged::Reachability::Private;
    }
  });
  asio::co_spawn(asio::make_strand(host->executor()), Impl::run(impl), asio::detached);
  return std::make_shared<AutoRelay>(std::move(impl));
}

void AutoRelay::stop() {
  if (impl_->stopped.exchange(true)) return;
  if (auto h = impl_->host.lock()) h->unsubscribe(impl_->sub);
}

std::vector<Multiaddr> AutoRelay::relay_addrs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->addrs_locked();
}

}  // namespace kb::p2p
