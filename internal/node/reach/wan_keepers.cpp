// The server host's own-relay keeper and the direct-path watch of both hosts.
#include <ctime>

#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/share_addrs.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/node/reach/wan.hpp"
#include "internal/p2p/relay/relay.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

// Hours, minutes and seconds of local time.
std::string clockText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

bool connectedTo(p2p::Host& h, const p2p::PeerId& peer) {
  return h.connectedness(peer) != p2p::Connectedness::NotConnected;
}

// "/tcp/P", or "/udp/P/quic-v1" without a TCP port; empty with neither.
std::string portPart(const p2p::Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.code == p2p::ma::TCP) return "/tcp/" + c.value_text().value_or("");
  }
  for (const auto& c : a.components()) {
    if (c.code == p2p::ma::UDP) return "/udp/" + c.value_text().value_or("") + "/quic-v1";
  }
  return "";
}

}  // namespace

void WanState::keepOwnRelayReservations(std::vector<PeerAddrInfo> relays) {
  if (!cfg_.isHost || relays.empty()) return;
  spawn([relays = std::move(relays)](std::shared_ptr<WanState> self) { return self->ownRelayKeeper(relays); });
}

Task<void> WanState::ownRelayKeeper(std::vector<PeerAddrInfo> relays) {
  std::map<std::string, std::chrono::system_clock::time_point> ends;
  do {
    for (const auto& relay : relays) {
      if (done_.isSet()) co_return;
      const auto end = ends.find(relay.ID.to_base58());
      const bool fresh = end != ends.end() && end->second - cfg_.clock->now() > kRenewBefore;
      if (fresh && connectedTo(*host(), relay.ID)) continue;
      co_await reserveOn(relay, ends);
    }
  } while (co_await sleepCtx(kKeeperPeriod));
}

Task<void> WanState::reserveOn(const PeerAddrInfo& relay,
                               std::map<std::string, std::chrono::system_clock::time_point>& ends) {
  auto work = [](std::shared_ptr<WanState> self, PeerAddrInfo relay) -> Task<Result<p2p::Reservation>> {
    co_await self->tryLocalRelayAddrs(relay);
    auto h = self->host();
    if (wanDebug()) {
      std::vector<p2p::Multiaddr> remotes;
      for (const auto& c : h->connections(relay.ID)) remotes.push_back(c.remote_addr);
      self->log("[WAN] own relay %s conns: %v", shortId(relay.ID), remotes);
    }
    std::shared_ptr<p2p::RelayClient> client;
    {
      std::lock_guard lk(self->mu_);
      client = self->relay_;
    }
    co_return co_await client->reserve(relay.ID, relay.Addrs);
  };
  auto res = co_await underCtx(work(shared_from_this(), relay), kRelayWork);
  const std::string id = relay.ID.to_base58();
  if (!res) {
    if (!done_.isSet()) log("[WAN] own relay %s: reservation failed: %v", shortId(id), firstLine(res.error().message()));
    co_return;
  }
  ends[id] = res->expire;
  std::vector<p2p::Multiaddr> circuits;
  for (const auto& a : relay.Addrs) {
    if (auto c = p2p::Multiaddr::parse(a.to_string() + "/p2p/" + id + "/p2p-circuit")) circuits.push_back(std::move(*c));
  }
  bool grown = false;
  {
    std::lock_guard lk(mu_);
    const auto before = relayAddrs_.size();
    relayAddrs_.insert(relayAddrs_.end(), circuits.begin(), circuits.end());
    relayAddrs_ = dedupeAddrs(std::move(relayAddrs_));
    grown = relayAddrs_.size() > before;
  }
  if (grown) {
    log("[WAN] own relay reservation on %s until %s", shortId(id), clockText(res->expire));
    markAddrChanged();
  }
}

Task<void> WanState::tryLocalRelayAddrs(const PeerAddrInfo& relay) {
  auto h = host();
  if (connectedTo(*h, relay.ID)) co_return;
  auto direct = co_await h->connect(relay.ID, relay.Addrs);
  if (direct) co_return;
  std::vector<std::string> ips{"127.0.0.1"};
  for (const auto& i : interfaceAddrs()) {
    if (i.ip.find(':') != std::string::npos || i.ip.starts_with("127.")) continue;
    ips.push_back(i.ip);
  }
  std::vector<p2p::Multiaddr> fallback;
  for (const auto& a : relay.Addrs) {
    const auto port = portPart(a);
    if (port.empty()) continue;
    for (const auto& ip : ips) {
      if (auto f = p2p::Multiaddr::parse("/ip4/" + ip + port)) fallback.push_back(std::move(*f));
    }
  }
  if (fallback.empty()) co_return;
  (void)co_await h->connect(relay.ID, std::move(fallback));
}

void WanState::watchDirectConnections() {
  spawn([](std::shared_ptr<WanState> self) { return self->directWatch(); });
}

std::vector<std::pair<std::string, bool>> directPathCheck(std::map<std::string, bool>& table,
                                                          const std::vector<std::pair<std::string, bool>>& peers) {
  std::vector<std::pair<std::string, bool>> changes;
  std::map<std::string, bool> next;
  for (const auto& [id, direct] : peers) {
    const auto was = table.find(id);
    if (!direct && (was == table.end() || was->second)) changes.emplace_back(id, false);
    if (direct && was != table.end() && !was->second) changes.emplace_back(id, true);
    next[id] = direct;
  }
  table = std::move(next);
  return changes;
}

std::string successRate(std::int64_t upgrades, std::int64_t episodes) {
  if (episodes == 0) return "";
  return util::sprintf("%d%%", upgrades * 100 / episodes);
}

Task<void> WanState::directWatch() {
  std::map<std::string, bool> table;  // peer -> direct at the last check
  while (co_await sleepCtx(kWatchPeriod)) {
    auto h = host();
    std::vector<std::pair<std::string, bool>> peers;
    std::map<std::string, p2p::PeerId> ids;
    for (const auto& c : h->connections()) {
      const std::string id = c.peer.to_base58();
      auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.first == id; });
      if (it == peers.end()) {
        peers.emplace_back(id, false);
        ids.emplace(id, c.peer);
        it = std::prev(peers.end());
      }
      if (!isCircuit(c.remote_addr)) it->second = true;
    }
    for (const auto& [id, upgraded] : directPathCheck(table, peers)) {
      if (!upgraded) {
        detail::countEpisode();
        log("[WAN] peer %s connected via RELAY only; waiting for direct upgrade (DCUtR)", shortId(id));
      } else {
        detail::countUpgrade();
        log("[WAN] direct upgrade: relayed connection to %s is now DIRECT (%s)", shortId(id),
            connKinds(h->connections(ids.at(id))));
      }
    }
  }
}

}  // namespace kb::node
