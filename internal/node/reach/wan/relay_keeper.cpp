// The server host's own-relay keeper: a reservation on each of the user's own relays,
// renewed before it ends.
#include <ctime>

#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/share_addrs.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/relay/relay.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

// Hours, minutes and seconds of local time.
std::string clock_text(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

bool connected_to(p2p::Host& h, const p2p::PeerId& peer) {
  return h.connectedness(peer) != p2p::Connectedness::NotConnected;
}

// "/tcp/P", or "/udp/P/quic-v1" without a TCP port; empty with neither.
std::string port_part(const p2p::Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.code == p2p::ma::TCP) return "/tcp/" + c.value_text().value_or("");
  }
  for (const auto& c : a.components()) {
    if (c.code == p2p::ma::UDP) return "/udp/" + c.value_text().value_or("") + "/quic-v1";
  }
  return "";
}

}  // namespace

void WanState::keep_own_relay_reservations(std::vector<PeerAddrInfo> relays) {
  if (!cfg_.is_host || relays.empty()) return;
  spawn([relays = std::move(relays)](std::shared_ptr<WanState> self) { return self->own_relay_keeper(relays); });
}

Task<void> WanState::own_relay_keeper(std::vector<PeerAddrInfo> relays) {
  std::map<std::string, std::chrono::system_clock::time_point> ends;
  do {
    for (const auto& relay : relays) {
      if (done_.is_set()) co_return;
      const auto end = ends.find(relay.id.to_base58());
      const bool fresh = end != ends.end() && end->second - cfg_.clock->now() > kRenewBefore;
      if (fresh && connected_to(*host(), relay.id)) continue;
      co_await reserve_on(relay, ends);
    }
  } while (co_await sleep_ctx(kKeeperPeriod));
}

Task<void> WanState::reserve_on(const PeerAddrInfo& relay,
                                std::map<std::string, std::chrono::system_clock::time_point>& ends) {
  auto work = [](std::shared_ptr<WanState> self, PeerAddrInfo relay) -> Task<Result<p2p::Reservation>> {
    co_await self->try_local_relay_addrs(relay);
    auto h = self->host();
    if (self->shared().switches().debug) {
      std::vector<p2p::Multiaddr> remotes;
      for (const auto& c : h->connections(relay.id)) remotes.push_back(c.remote_addr);
      self->log("[WAN] own relay %s conns: %v", short_id(relay.id), remotes);
    }
    std::shared_ptr<p2p::RelayClient> client;
    {
      std::lock_guard lk(self->mu_);
      client = self->relay_;
    }
    co_return co_await client->reserve(relay.id, relay.addrs);
  };
  auto res = co_await under_ctx(work(shared_from_this(), relay), kRelayWork);
  const std::string id = relay.id.to_base58();
  if (!res) {
    if (!done_.is_set())
      log("[WAN] own relay %s: reservation failed: %v", short_id(id), first_line(res.error().message()));
    co_return;
  }
  ends[id] = res->expire;
  std::vector<p2p::Multiaddr> circuits;
  for (const auto& a : relay.addrs) {
    if (auto c = p2p::Multiaddr::parse(a.to_string() + "/p2p/" + id + "/p2p-circuit"))
      circuits.push_back(std::move(*c));
  }
  bool grown = false;
  {
    std::lock_guard lk(mu_);
    const auto before = relay_addrs_.size();
    relay_addrs_.insert(relay_addrs_.end(), circuits.begin(), circuits.end());
    relay_addrs_ = dedupe_addrs(std::move(relay_addrs_));
    grown = relay_addrs_.size() > before;
  }
  if (grown) {
    log("[WAN] own relay reservation on %s until %s", short_id(id), clock_text(res->expire));
    mark_addr_changed();
  }
}

Task<void> WanState::try_local_relay_addrs(const PeerAddrInfo& relay) {
  auto h = host();
  if (connected_to(*h, relay.id)) co_return;
  auto direct = co_await h->connect(relay.id, relay.addrs);
  if (direct) co_return;
  std::vector<std::string> ips{"127.0.0.1"};
  for (const auto& i : interface_addrs()) {
    if (i.ip.find(':') != std::string::npos || i.ip.starts_with("127.")) continue;
    ips.push_back(i.ip);
  }
  std::vector<p2p::Multiaddr> fallback;
  for (const auto& a : relay.addrs) {
    const auto port = port_part(a);
    if (port.empty()) continue;
    for (const auto& ip : ips) {
      if (auto f = p2p::Multiaddr::parse("/ip4/" + ip + port)) fallback.push_back(std::move(*f));
    }
  }
  if (fallback.empty()) co_return;
  (void)co_await h->connect(relay.id, std::move(fallback));
}

}  // namespace kb::node
