// How the node reaches a peer: a live connection, the addresses it knows, then the DHT.
#include "internal/node/reach/dial.hpp"

#include <algorithm>

#include "internal/node/reach/host_service.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

using namespace std::chrono_literals;

bool is_circuit(const p2p::Multiaddr& a) { return a.has(p2p::ma::P2P_CIRCUIT); }

std::vector<p2p::Multiaddr> dedupe_addrs(std::vector<p2p::Multiaddr> addrs) {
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

std::vector<p2p::Multiaddr> filter_addrs(std::vector<p2p::Multiaddr> addrs, bool relay_only) {
  if (!relay_only) return addrs;
  std::erase_if(addrs, [](const p2p::Multiaddr& a) { return !is_circuit(a); });
  return addrs;
}

std::string first_line(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  return std::string(util::trim_space(text.substr(0, nl)));
}

std::string relay_id_of_circuit(const p2p::Multiaddr& a) {
  const auto& parts = a.components();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].code != p2p::ma::P2P_CIRCUIT) continue;
    if (parts[i - 1].code != p2p::ma::P2P) continue;
    auto id = parts[i - 1].value_text();
    return id ? *id : std::string();
  }
  return {};
}

bool only_relayed(const std::vector<p2p::ConnectionInfo>& conns) {
  if (conns.empty()) return false;
  return std::all_of(conns.begin(), conns.end(), [](const auto& c) { return is_circuit(c.remote_addr); });
}

std::optional<p2p::ConnectionInfo> best_conn(const std::vector<p2p::ConnectionInfo>& conns) {
  std::optional<p2p::ConnectionInfo> best;
  int best_score = -1;
  for (const auto& c : conns) {
    const int score = (is_circuit(c.remote_addr) ? 0 : 2) + (c.limited ? 0 : 1);
    if (score > best_score) {
      best = c;
      best_score = score;
    }
  }
  return best;
}

std::string conn_desc(const std::optional<p2p::ConnectionInfo>& c) {
  if (!c) return "none";
  std::string out = is_circuit(c->remote_addr) ? "relayed" : "direct";
  if (c->limited) out += ",limited";
  return out + " " + c->remote_addr.to_string();
}

namespace {

std::string conn_kind(const p2p::ConnectionInfo& c) {
  const auto text = c.remote_addr.to_string();
  if (is_circuit(c.remote_addr)) return "relay";
  std::string kind = text.find("/quic") != std::string::npos ? "quic" : "tcp";
  return text.starts_with("/ip6/") ? "ipv6/" + kind : kind;
}

}  // namespace

std::string conn_kinds(const std::vector<p2p::ConnectionInfo>& conns) {
  std::string out;
  for (const auto& c : conns) {
    if (!out.empty()) out += ",";
    out += conn_kind(c);
  }
  return out;
}

std::string conn_path(const std::vector<p2p::ConnectionInfo>& conns) {
  std::string relayed;
  for (const auto& c : conns) {
    if (!is_circuit(c.remote_addr)) {
      std::string kinds;
      for (const auto& d : conns) {
        if (is_circuit(d.remote_addr)) continue;
        if (!kinds.empty()) kinds += "+";
        kinds += conn_kind(d);
      }
      return "direct " + kinds;
    }
    if (relayed.empty()) relayed = c.limited ? "relayed (limited)" : "relayed";
  }
  return relayed;
}

const p2p::ConnectionInfo* stream_conn(const p2p::MuxedStream& s) {
  const auto* cs = dynamic_cast<const ConnStream*>(&s);
  return cs ? &cs->conn() : nullptr;
}

// ---- the node's side ----

namespace {

constexpr std::string_view kNotFoundInDht = "not found in DHT";

Error deadline_error() { return Error::wrap("context deadline exceeded", p2p::ErrTimeout); }

Clock::duration left(Clock::time_point deadline) { return std::max(deadline - Clock::now(), Clock::duration::zero()); }

// The address book without what the peer told us, so that only the given addresses
// are dialled.
void clear_addr_book(p2p::Host& host, const p2p::PeerId& peer) {
  const auto now = Clock::now();
  for (auto ttl : {p2p::kPermanentAddrTtl, p2p::kConnectedAddrTtl, p2p::kRecentlyConnectedAddrTtl, p2p::kTempAddrTtl}) {
    host.peerstore().update_addrs(peer, ttl, Clock::duration::zero(), now);
  }
}

bool is_loopback(const p2p::Multiaddr& a) {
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

std::vector<PeerAddrInfo> HostService::static_relays() const {
  return opt_.static_relays ? opt_.static_relays() : std::vector<PeerAddrInfo>{};
}

std::vector<std::string> HostService::own_relay_addrs() const {
  std::vector<std::string> out;
  for (const auto& r : static_relays()) {
    if (!r.addrs.empty()) out.push_back(r.addrs.front().to_string() + "/p2p/" + r.id.to_base58());
  }
  return out;
}

std::vector<p2p::Multiaddr> HostService::known_addrs(const p2p::PeerId& peer) const {
  if (opt_.data_dir.empty()) return {};
  std::vector<std::string> texts;
  {
    std::lock_guard lk(known_hosts_mu());
    auto rows = load_known(opt_.data_dir);
    if (auto it = rows.find(peer.to_base58()); it != rows.end()) texts = it->second.addrs;
  }
  std::vector<p2p::Multiaddr> out;
  for (const auto& t : texts) {
    if (auto a = p2p::Multiaddr::parse(t)) out.push_back(std::move(*a));
  }
  return out;
}

void HostService::remember_host(p2p::Host& host, const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& hints) {
  if (opt_.data_dir.empty()) return;
  std::vector<p2p::Multiaddr> addrs;
  if (auto c = best_conn(host.connections(peer))) addrs.push_back(c->remote_addr);
  addrs.insert(addrs.end(), hints.begin(), hints.end());
  for (auto& a : host.peerstore().addrs(peer, Clock::now())) {
    if (!is_loopback(a)) addrs.push_back(std::move(a));
  }
  addrs = dedupe_addrs(std::move(addrs));
  if (addrs.size() > kKnownAddrsMax) addrs.resize(kKnownAddrsMax);

  const std::string id = peer.to_base58();
  std::lock_guard lk(known_hosts_mu());
  auto rows = load_known(opt_.data_dir);
  KnownHost row;
  row.id = id;
  row.updated = util::unix_millis();
  if (auto it = rows.find(id); it != rows.end()) row.relays = it->second.relays;
  for (auto& r : hint_relays(peer)) {
    if (std::find(row.relays.begin(), row.relays.end(), r) == row.relays.end()) row.relays.push_back(std::move(r));
  }
  for (const auto& a : addrs) row.addrs.push_back(a.to_string());
  std::vector<std::string> relays = row.relays;
  rows[id] = std::move(row);
  std::vector<KnownHost> list;
  for (auto& [k, v] : rows) list.push_back(std::move(v));
  // The relays count as the peer's own only once the file records them.
  if (util::write_file_atomic(opt_.data_dir / kKnownHostsFile, encode_known(std::move(list)), 0600)) {
    set_known_relays(id, std::move(relays));
  }
}

Task<Result<PeerAddrInfo>> HostService::lookup_peer(p2p::Host& host, PeerRouting& routing, p2p::PeerId peer,
                                                    std::string& label) {
  using namespace asio::experimental::awaitable_operators;
  co_await routing.wait_bootstrap(host, kBootstrapWait);
  const std::shared_ptr<WanClock> clock = opt_.wan_clock ? opt_.wan_clock : system_wan_clock();

  // An empty table has nobody to ask: the lookup ends there instead of waiting out the
  // caller's time (the bootstrap is over, or has had its time, by now).
  auto by_peer = [&]() -> Task<Result<PeerAddrInfo>> {
    auto cs = co_await asio::this_coro::cancellation_state;
    while (!cancelled(cs) && routing.has_peers(host)) {
      auto r = co_await routing.find_peer(host, peer);
      if (r && !r->addrs.empty()) co_return std::move(*r);
      co_await clock->sleep(kLookupPause);
    }
    co_return fail(std::string(kNotFoundInDht));
  };
  auto by_record = [&]() -> Task<Result<PeerAddrInfo>> {
    const p2p::Cid cid = rendezvous_cid(peer);
    auto cs = co_await asio::this_coro::cancellation_state;
    while (!cancelled(cs) && routing.has_peers(host)) {
      auto r = co_await routing.find_providers(host, cid);
      if (r) {
        for (auto& p : *r) {
          if (p.id == peer && !p.addrs.empty()) co_return std::move(p);
        }
      }
      co_await clock->sleep(kLookupPause);
    }
    co_return fail(std::string(kNotFoundInDht));
  };
  auto r = co_await (by_peer() || by_record());
  label = r.index() == 0 ? "dht-findpeer" : "dht-record";
  co_return r.index() == 0 ? std::move(std::get<0>(r)) : std::move(std::get<1>(r));
}

Task<Result<std::string>> HostService::connect_target(std::shared_ptr<p2p::Host> host, PeerAddrInfo target,
                                                      Clock::time_point deadline) {
  const p2p::PeerId peer = target.id;
  const p2p::StreamOptions limited{.allow_limited = true};
  if (host->connectedness(peer) == p2p::Connectedness::Connected) co_return std::string("existing");

  const WanSwitches switches = opt_.wan_shared->switches();
  const bool only_circuits = switches.relay_only;
  std::vector<p2p::Multiaddr> candidates = target.addrs;
  for (auto& a : known_addrs(peer)) candidates.push_back(std::move(a));
  for (const auto& relay : static_relays()) {
    for (const auto& a : relay.addrs) {
      if (auto c = p2p::Multiaddr::parse(a.to_string() + "/p2p/" + relay.id.to_base58() + "/p2p-circuit")) {
        candidates.push_back(std::move(*c));
      }
    }
  }
  candidates = filter_addrs(dedupe_addrs(std::move(candidates)), only_circuits);
  if (only_circuits) clear_addr_book(*host, peer);

  std::vector<std::string> notes;
  if (!candidates.empty()) {
    if (switches.debug) emit(ev::DialCandidates{candidates});
    PeerAddrInfo dial;
    dial.id = peer;
    dial.addrs = candidates;
    auto attempt = opt_.dialer->connect(*host, std::move(dial), limited);
    auto r = co_await util::with_timeout(
        std::move(attempt), std::min<Clock::duration>(kCandidateTimeout, left(deadline)), deadline_error());
    if (r) co_return std::string("saved-addrs");
    if (switches.debug) emit(ev::DialCandidateError{r.error()});
    notes.push_back("saved/hint addrs: " + first_line(r.error().message()));
  }

  std::shared_ptr<PeerRouting> routing = opt_.routing;
  if (!routing) {
    if (auto w = wan_of(*host)) routing = w->routing();
  }
  if (!routing) {
    // A host without a DHT: the known addresses were all there was to try.
    if (notes.empty()) notes.push_back("no known address for " + peer.to_base58());
  } else {
    std::string label;
    auto found = co_await util::with_timeout(lookup_peer(*host, *routing, peer, label), left(deadline),
                                             Error(std::string(kNotFoundInDht)));
    if (!found) {
      notes.push_back("dht: " + first_line(found.error().message()));
    } else {
      auto addrs = filter_addrs(found->addrs, only_circuits);
      if (only_circuits) {
        clear_addr_book(*host, peer);
        if (addrs.empty()) co_return fail("relay-only: DHT result has no relay circuit address");
      }
      emit(ev::DialFound{peer.to_base58(), label, addrs.size()});
      if (switches.debug) emit(ev::DialFoundAddrs{label, addrs});
      PeerAddrInfo dial;
      dial.id = peer;
      dial.addrs = addrs;
      auto attempt = opt_.dialer->connect(*host, std::move(dial), limited);
      auto r = co_await util::with_timeout(std::move(attempt), left(deadline), deadline_error());
      if (r) co_return label;
      if (switches.debug) emit(ev::DialLookupError{label, r.error()});
      notes.push_back("dht: " + first_line(r.error().message()));
    }
  }
  std::string text;
  for (const auto& n : notes) text += (text.empty() ? "" : "; ") + n;
  co_return fail(text);
}

}  // namespace kb::node
