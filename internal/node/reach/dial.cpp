// How the node reaches a peer: a live connection, the addresses it knows, then the DHT.
#include "internal/node/reach/dial.hpp"

#include <algorithm>
#include <cstdlib>

#include "internal/node/detail/utf8.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/node.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/node/reach/wan.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/util/files.hpp"
#include "internal/util/time.hpp"
#include "internal/util/timeout.hpp"

namespace kb::node {

using namespace std::chrono_literals;

bool envSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

bool isCircuit(const p2p::Multiaddr& a) { return a.has(p2p::ma::P2P_CIRCUIT); }

std::vector<p2p::Multiaddr> dedupeAddrs(std::vector<p2p::Multiaddr> addrs) {
  std::vector<p2p::Multiaddr> out;
  std::vector<std::string> seen;
  for (auto& a : addrs) {
    if (a.empty()) continue;
    auto text = a.to_string();
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(std::move(text));
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<p2p::Multiaddr> filterAddrs(std::vector<p2p::Multiaddr> addrs, bool relayOnly) {
  if (!relayOnly) return addrs;
  std::erase_if(addrs, [](const p2p::Multiaddr& a) { return !isCircuit(a); });
  return addrs;
}

std::string firstLine(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  return std::string(detail::trim_space(text.substr(0, nl)));
}

std::string relayIDOfCircuit(const p2p::Multiaddr& a) {
  const auto& parts = a.components();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].code != p2p::ma::P2P_CIRCUIT) continue;
    if (parts[i - 1].code != p2p::ma::P2P) continue;
    auto id = parts[i - 1].value_text();
    return id ? *id : std::string();
  }
  return {};
}

bool onlyRelayed(const std::vector<p2p::ConnectionInfo>& conns) {
  if (conns.empty()) return false;
  return std::all_of(conns.begin(), conns.end(), [](const auto& c) { return isCircuit(c.remote_addr); });
}

std::optional<p2p::ConnectionInfo> bestConn(const std::vector<p2p::ConnectionInfo>& conns) {
  std::optional<p2p::ConnectionInfo> best;
  int bestScore = -1;
  for (const auto& c : conns) {
    const int score = (isCircuit(c.remote_addr) ? 0 : 2) + (c.limited ? 0 : 1);
    if (score > bestScore) {
      best = c;
      bestScore = score;
    }
  }
  return best;
}

std::string connDesc(const std::optional<p2p::ConnectionInfo>& c) {
  if (!c) return "none";
  std::string out = isCircuit(c->remote_addr) ? "relayed" : "direct";
  if (c->limited) out += ",limited";
  return out + " " + c->remote_addr.to_string();
}

namespace {

std::string connKind(const p2p::ConnectionInfo& c) {
  const auto text = c.remote_addr.to_string();
  if (isCircuit(c.remote_addr)) return "relay";
  std::string kind = text.find("/quic") != std::string::npos ? "quic" : "tcp";
  return text.starts_with("/ip6/") ? "ipv6/" + kind : kind;
}

}  // namespace

std::string connKinds(const std::vector<p2p::ConnectionInfo>& conns) {
  std::string out;
  for (const auto& c : conns) {
    if (!out.empty()) out += ",";
    out += connKind(c);
  }
  return out;
}

std::string connPath(const std::vector<p2p::ConnectionInfo>& conns) {
  std::string relayed;
  for (const auto& c : conns) {
    if (!isCircuit(c.remote_addr)) {
      std::string kinds;
      for (const auto& d : conns) {
        if (isCircuit(d.remote_addr)) continue;
        if (!kinds.empty()) kinds += "+";
        kinds += connKind(d);
      }
      return "direct " + kinds;
    }
    if (relayed.empty()) relayed = c.limited ? "relayed (limited)" : "relayed";
  }
  return relayed;
}

const p2p::ConnectionInfo* streamConn(const p2p::MuxedStream& s) {
  const auto* cs = dynamic_cast<const ConnStream*>(&s);
  return cs ? &cs->conn() : nullptr;
}

// ---- the node's side ----

namespace {

Error deadlineError() { return Error::wrap("context deadline exceeded", p2p::ErrTimeout); }

Clock::duration left(Clock::time_point deadline) { return std::max(deadline - Clock::now(), Clock::duration::zero()); }

// The address book without what the peer told us, so that only the given addresses
// are dialled.
void clearAddrBook(p2p::Host& host, const p2p::PeerId& peer) {
  const auto now = Clock::now();
  for (auto ttl : {p2p::kPermanentAddrTtl, p2p::kConnectedAddrTtl, p2p::kRecentlyConnectedAddrTtl, p2p::kTempAddrTtl}) {
    host.peerstore().update_addrs(peer, ttl, Clock::duration::zero(), now);
  }
}

bool isLoopback(const p2p::Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.code == p2p::ma::IP6ZONE) continue;
    if (c.code == p2p::ma::IP4) return !c.value.empty() && c.value[0] == 127;
    if (c.code == p2p::ma::IP6) {
      static const p2p::Bytes one = [] {
        p2p::Bytes b(16, 0);
        b[15] = 1;
        return b;
      }();
      return c.value == one;
    }
    return false;
  }
  return false;
}

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

std::vector<PeerAddrInfo> Node::staticRelays() const { return opt_.StaticRelays ? opt_.StaticRelays() : std::vector<PeerAddrInfo>{}; }

std::vector<std::string> Node::OwnRelayAddrs() const {
  std::vector<std::string> out;
  for (const auto& r : staticRelays()) {
    if (!r.Addrs.empty()) out.push_back(r.Addrs.front().to_string() + "/p2p/" + r.ID.to_base58());
  }
  return out;
}

std::vector<p2p::Multiaddr> Node::knownAddrs(const p2p::PeerId& peer) const {
  if (opt_.DataDir.empty()) return {};
  std::vector<std::string> texts;
  {
    std::lock_guard lk(knownHostsMu());
    auto rows = loadKnown(opt_.DataDir);
    if (auto it = rows.find(peer.to_base58()); it != rows.end()) texts = it->second.addrs;
  }
  std::vector<p2p::Multiaddr> out;
  for (const auto& t : texts) {
    if (auto a = p2p::Multiaddr::parse(t)) out.push_back(std::move(*a));
  }
  return out;
}

void Node::rememberHost(p2p::Host& host, const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& hints) {
  if (opt_.DataDir.empty()) return;
  std::vector<p2p::Multiaddr> addrs;
  if (auto c = bestConn(host.connections(peer))) addrs.push_back(c->remote_addr);
  addrs.insert(addrs.end(), hints.begin(), hints.end());
  for (auto& a : host.peerstore().addrs(peer, Clock::now())) {
    if (!isLoopback(a)) addrs.push_back(std::move(a));
  }
  addrs = dedupeAddrs(std::move(addrs));
  if (addrs.size() > kKnownAddrsMax) addrs.resize(kKnownAddrsMax);

  const std::string id = peer.to_base58();
  std::lock_guard lk(knownHostsMu());
  auto rows = loadKnown(opt_.DataDir);
  KnownHost row;
  row.id = id;
  row.updated = util::unix_millis();
  if (auto it = rows.find(id); it != rows.end()) row.relays = it->second.relays;
  for (auto& r : hintRelays(peer)) {
    if (std::find(row.relays.begin(), row.relays.end(), r) == row.relays.end()) row.relays.push_back(std::move(r));
  }
  for (const auto& a : addrs) row.addrs.push_back(a.to_string());
  setKnownRelays(id, row.relays);
  rows[id] = std::move(row);
  std::vector<KnownHost> list;
  for (auto& [k, v] : rows) list.push_back(std::move(v));
  (void)util::write_file_atomic(opt_.DataDir / kKnownHostsFile, encodeKnown(std::move(list)), 0600);
}

Task<Result<PeerAddrInfo>> Node::lookupPeer(p2p::Host& host, PeerRouting& routing, p2p::PeerId peer,
                                            std::string& label) {
  using namespace asio::experimental::awaitable_operators;
  co_await routing.waitBootstrap(host, kBootstrapWait);

  auto byPeer = [&]() -> Task<Result<PeerAddrInfo>> {
    auto cs = co_await asio::this_coro::cancellation_state;
    while (!cancelled(cs)) {
      auto r = co_await routing.findPeer(host, peer);
      if (r && !r->Addrs.empty()) co_return std::move(*r);
      co_await util::sleep_for(kLookupPause);
    }
    co_return fail("cancelled");
  };
  auto byRecord = [&]() -> Task<Result<PeerAddrInfo>> {
    const p2p::Cid cid = rendezvousCID(peer);
    auto cs = co_await asio::this_coro::cancellation_state;
    while (!cancelled(cs)) {
      auto r = co_await routing.findProviders(host, cid);
      if (r) {
        for (auto& p : *r) {
          if (p.ID == peer && !p.Addrs.empty()) co_return std::move(p);
        }
      }
      co_await util::sleep_for(kLookupPause);
    }
    co_return fail("cancelled");
  };
  auto r = co_await (byPeer() || byRecord());
  label = r.index() == 0 ? "dht-findpeer" : "dht-record";
  co_return r.index() == 0 ? std::move(std::get<0>(r)) : std::move(std::get<1>(r));
}

Task<Result<std::string>> Node::connectTarget(std::shared_ptr<p2p::Host> host, PeerAddrInfo target,
                                              Clock::time_point deadline) {
  const p2p::PeerId peer = target.ID;
  const p2p::StreamOptions limited{.allow_limited = true};
  if (host->connectedness(peer) == p2p::Connectedness::Connected) co_return std::string("existing");

  const bool onlyCircuits = relayOnly();
  std::vector<p2p::Multiaddr> candidates = target.Addrs;
  for (auto& a : knownAddrs(peer)) candidates.push_back(std::move(a));
  for (const auto& relay : staticRelays()) {
    for (const auto& a : relay.Addrs) {
      if (auto c = p2p::Multiaddr::parse(a.to_string() + "/p2p/" + relay.ID.to_base58() + "/p2p-circuit")) {
        candidates.push_back(std::move(*c));
      }
    }
  }
  candidates = filterAddrs(dedupeAddrs(std::move(candidates)), onlyCircuits);
  if (onlyCircuits) clearAddrBook(*host, peer);

  std::vector<std::string> notes;
  if (!candidates.empty()) {
    if (wanDebug()) logf(ev::DialCandidates.format, candidates);
    PeerAddrInfo dial;
    dial.ID = peer;
    dial.Addrs = candidates;
    auto attempt = opt_.Dialer->Connect(*host, std::move(dial), limited);
    auto r = co_await util::with_timeout(std::move(attempt), std::min<Clock::duration>(kCandidateTimeout, left(deadline)),
                                         deadlineError());
    if (r) co_return std::string("saved-addrs");
    if (wanDebug()) logf(ev::DialCandidateError.format, r.error());
    notes.push_back("saved/hint addrs: " + firstLine(r.error().message()));
  }

  std::shared_ptr<PeerRouting> routing = opt_.Routing;
  if (!routing) {
    if (auto w = wanOf(*host)) routing = w->routing();
  }
  if (!routing) {
    // A host without a DHT: the known addresses were all there was to try.
    if (notes.empty()) notes.push_back("no known address for " + peer.to_base58());
  } else {
    std::string label;
    auto found = co_await util::with_timeout(lookupPeer(*host, *routing, peer, label), left(deadline),
                                             Error("not found in DHT"));
    if (!found) {
      notes.push_back("dht: " + firstLine(found.error().message()));
    } else {
      auto addrs = filterAddrs(found->Addrs, onlyCircuits);
      if (onlyCircuits) {
        clearAddrBook(*host, peer);
        if (addrs.empty()) co_return fail("relay-only: DHT result has no relay circuit address");
      }
      logf(ev::DialFound.format, shortId(peer), label, addrs.size());
      if (wanDebug()) logf(ev::DialFoundAddrs.format, label, addrs);
      PeerAddrInfo dial;
      dial.ID = peer;
      dial.Addrs = addrs;
      auto attempt = opt_.Dialer->Connect(*host, std::move(dial), limited);
      auto r = co_await util::with_timeout(std::move(attempt), left(deadline), deadlineError());
      if (r) co_return label;
      if (wanDebug()) logf(ev::DialLookupError.format, label, r.error());
      notes.push_back("dht: " + firstLine(r.error().message()));
    }
  }
  std::string text;
  for (const auto& n : notes) text += (text.empty() ? "" : "; ") + n;
  co_return fail(text);
}

}  // namespace kb::node
