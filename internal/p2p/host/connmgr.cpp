#include "internal/p2p/host/connmgr.hpp"

#include <algorithm>

namespace kb::p2p {

ConnManager::ConnManager(ConnManagerConfig config, ProtectCheck check) : config_(config), check_(std::move(check)) {}

void ConnManager::protect(const PeerId& peer, std::string_view tag) {
  std::lock_guard lk(mu_);
  protected_[peer].emplace(tag);
}

bool ConnManager::unprotect(const PeerId& peer, std::string_view tag) {
  std::lock_guard lk(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  if (auto t = it->second.find(tag); t != it->second.end()) it->second.erase(t);
  if (!it->second.empty()) return true;
  protected_.erase(it);
  return false;
}

bool ConnManager::is_protected(const PeerId& peer) const {
  {
    std::lock_guard lk(mu_);
    if (protected_.contains(peer)) return true;
  }
  return check_ && check_(peer);
}

bool ConnManager::is_protected(const PeerId& peer, std::string_view tag) const {
  std::lock_guard lk(mu_);
  auto it = protected_.find(peer);
  return it != protected_.end() && it->second.contains(tag);
}

void ConnManager::tag_peer(const PeerId& peer, std::string_view tag, int value) {
  std::lock_guard lk(mu_);
  auto& tags = tags_[peer];
  if (auto t = tags.find(tag); t != tags.end()) {
    t->second = value;
  } else {
    tags.emplace(std::string(tag), value);
  }
}

void ConnManager::untag_peer(const PeerId& peer, std::string_view tag) {
  std::lock_guard lk(mu_);
  auto it = tags_.find(peer);
  if (it == tags_.end()) return;
  if (auto t = it->second.find(tag); t != it->second.end()) it->second.erase(t);
  if (it->second.empty()) tags_.erase(it);
}

int ConnManager::peer_value(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  auto it = tags_.find(peer);
  if (it == tags_.end()) return 0;
  int64_t sum = 0;
  for (const auto& [tag, v] : it->second) sum += v;
  return static_cast<int>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

std::vector<ConnId> ConnManager::trim(std::vector<ConnInfo> conns, Clock::time_point now) const {
  if (conns.size() <= config_.high_water) return {};
  const size_t excess = conns.size() - std::min(config_.low_water, conns.size());

  struct Candidate {
    const PeerId* peer;
    int value = 0;
    Clock::time_point oldest;
    std::vector<ConnId> closable;
  };
  std::vector<Candidate> candidates;
  std::map<PeerId, size_t> index;  // peer -> position in candidates
  for (const auto& c : conns) {
    if (now - c.opened < config_.grace_period) continue;
    auto [it, added] = index.try_emplace(c.peer, candidates.size());
    if (added) candidates.push_back({&c.peer, 0, c.opened, {}});
    auto& cand = candidates[it->second];
    cand.oldest = std::min(cand.oldest, c.opened);
    cand.closable.push_back(c.id);
  }
  std::erase_if(candidates, [this](const Candidate& c) { return is_protected(*c.peer); });
  for (auto& c : candidates) c.value = peer_value(*c.peer);
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
    return a.value != b.value ? a.value < b.value : a.oldest < b.oldest;
  });

  std::vector<ConnId> out;
  for (const auto& c : candidates) {
    if (out.size() >= excess) break;
    out.insert(out.end(), c.closable.begin(), c.closable.end());
  }
  return out;
}

}  // namespace kb::p2p
