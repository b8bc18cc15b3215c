#include "internal/p2p/host/peerstore.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace kb::p2p {

namespace {

Clock::time_point expiry(Clock::time_point now, Clock::duration ttl) {
  if (ttl > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + ttl;
}

template <class Addrs>
void drop_expired(Addrs& addrs, Clock::time_point now) {
  std::erase_if(addrs, [now](const auto& a) { return a.expires <= now; });
}

void append_new(std::vector<std::string>& list, std::string p) {
  if (std::ranges::find(list, p) == list.end()) list.push_back(std::move(p));
}

}  // namespace

const PeerStore::Record* PeerStore::find(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

void PeerStore::add_one(Record& r, const Multiaddr& addr, Clock::duration ttl, Clock::time_point now) {
  auto expires = expiry(now, ttl);
  auto it = std::ranges::find(r.addrs, addr, &Addr::addr);
  if (it != r.addrs.end()) {
    // Equal ends happen among the lifetimes that never run out: keep the longer one.
    if (expires > it->expires || (expires == it->expires && ttl > it->ttl)) {
      it->ttl = ttl;
      it->expires = expires;
    }
    return;
  }
  if (r.addrs.size() < kMaxAddrsPerPeer) {
    r.addrs.push_back({addr, ttl, expires});
    return;
  }
  auto first_to_end = std::ranges::min_element(r.addrs, {}, &Addr::expires);
  if (first_to_end->expires < expires) {
    r.addrs.erase(first_to_end);
    r.addrs.push_back({addr, ttl, expires});
  }
}

void PeerStore::add_addrs(const PeerId& peer, std::span<const Multiaddr> addrs, Clock::duration ttl,
                          Clock::time_point now) {
  if (ttl <= Clock::duration::zero() || addrs.empty()) return;
  std::lock_guard lk(mu_);
  auto& r = peers_[peer];
  drop_expired(r.addrs, now);
  for (const auto& a : addrs) add_one(r, a, ttl, now);
}

void PeerStore::add_addr(const PeerId& peer, const Multiaddr& addr, Clock::duration ttl, Clock::time_point now) {
  add_addrs(peer, std::span(&addr, 1), ttl, now);
}

void PeerStore::update_addrs(const PeerId& peer, Clock::duration old_ttl, Clock::duration new_ttl,
                             Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& addrs = it->second.addrs;
  for (auto& a : addrs) {
    if (a.ttl != old_ttl) continue;
    a.ttl = new_ttl;
    a.expires = new_ttl <= Clock::duration::zero() ? now : expiry(now, new_ttl);
  }
  drop_expired(addrs, now);
}

std::vector<Multiaddr> PeerStore::addrs(const PeerId& peer, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  drop_expired(it->second.addrs, now);
  std::vector<Multiaddr> out;
  out.reserve(it->second.addrs.size());
  for (const auto& a : it->second.addrs) out.push_back(a.addr);
  return out;
}

Result<void> PeerStore::set_public_key(const PeerId& peer, const PublicKey& key) {
  if (!peer.matches(key)) return fail("peer store: public key does not match peer id " + peer.to_base58());
  std::lock_guard lk(mu_);
  peers_[peer].key = key;
  return {};
}

std::optional<PublicKey> PeerStore::public_key(const PeerId& peer) const {
  {
    std::lock_guard lk(mu_);
    if (auto* r = find(peer); r && r->key) return r->key;
  }
  if (auto k = peer.extract_public_key()) return std::move(*k);
  return std::nullopt;
}

void PeerStore::set_protocols(const PeerId& peer, std::vector<std::string> protocols) {
  std::vector<std::string> unique;
  for (auto& p : protocols) append_new(unique, std::move(p));
  std::lock_guard lk(mu_);
  peers_[peer].protocols = std::move(unique);
}

void PeerStore::add_protocols(const PeerId& peer, std::span<const std::string> protocols) {
  std::lock_guard lk(mu_);
  auto& list = peers_[peer].protocols;
  for (const auto& p : protocols) append_new(list, p);
}

std::vector<std::string> PeerStore::protocols(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  auto* r = find(peer);
  return r ? r->protocols : std::vector<std::string>{};
}

bool PeerStore::supports(const PeerId& peer, std::string_view protocol) const {
  std::lock_guard lk(mu_);
  auto* r = find(peer);
  return r && std::ranges::find(r->protocols, protocol) != r->protocols.end();
}

void PeerStore::set_agent_version(const PeerId& peer, std::string agent) {
  std::lock_guard lk(mu_);
  peers_[peer].agent = std::move(agent);
}

std::string PeerStore::agent_version(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  auto* r = find(peer);
  return r ? r->agent : std::string{};
}

void PeerStore::set_observed_addr(const PeerId& by, const Multiaddr& addr, Clock::time_point now) {
  std::lock_guard lk(mu_);
  peers_[by].observed = Observed{addr, now};
}

std::vector<ObservedAddr> PeerStore::observed_addrs(Clock::time_point now) const {
  std::map<std::string, ObservedAddr> by_text;  // keyed by text so the order is stable
  {
    std::lock_guard lk(mu_);
    for (const auto& [peer, r] : peers_) {
      if (!r.observed || now - r.observed->seen >= kObservedAddrTtl) continue;
      auto& entry = by_text[r.observed->addr.to_string()];
      entry.addr = r.observed->addr;
      ++entry.observers;
    }
  }
  std::vector<ObservedAddr> out;
  for (auto& [text, entry] : by_text) out.push_back(std::move(entry));
  std::ranges::stable_sort(out, std::greater{}, &ObservedAddr::observers);
  return out;
}

void PeerStore::record_latency(const PeerId& peer, std::chrono::nanoseconds sample) {
  if (sample < std::chrono::nanoseconds::zero()) return;
  auto s = static_cast<double>(sample.count());
  std::lock_guard lk(mu_);
  auto& avg = peers_[peer].latency_ns;
  avg = avg ? kLatencySmoothing * s + (1 - kLatencySmoothing) * *avg : s;
}

std::optional<std::chrono::nanoseconds> PeerStore::latency(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  auto* r = find(peer);
  if (!r || !r->latency_ns) return std::nullopt;
  return std::chrono::nanoseconds(std::llround(*r->latency_ns));
}

}  // namespace kb::p2p
