#include "internal/p2p/kad/detail/routing_table.hpp"

#include <algorithm>

namespace kb::p2p::kad {

RoutingTable::RoutingTable(const PeerId& self, size_t bucket_size)
    : self_(key_of(self.bytes())), bucket_size_(bucket_size) {}

bool RoutingTable::add(const PeerId& peer, Clock::time_point now) {
  Key k = key_of(peer.bytes());
  size_t cpl = common_prefix_len(self_, k);
  if (cpl == 256) return false;
  std::lock_guard lk(mu_);
  auto& bucket = buckets_[cpl];
  for (auto& e : bucket) {
    if (e.id == peer) {
      e.seen = now;
      return true;
    }
  }
  if (bucket.size() >= bucket_size_) return false;
  bucket.push_back(Entry{peer, k, now, now});
  return true;
}

void RoutingTable::remove(const PeerId& peer) {
  size_t cpl = common_prefix_len(self_, key_of(peer.bytes()));
  std::lock_guard lk(mu_);
  std::erase_if(buckets_[cpl], [&](const Entry& e) { return e.id == peer; });
}

bool RoutingTable::contains(const PeerId& peer) const {
  size_t cpl = common_prefix_len(self_, key_of(peer.bytes()));
  std::lock_guard lk(mu_);
  const auto& b = buckets_[cpl];
  return std::any_of(b.begin(), b.end(), [&](const Entry& e) { return e.id == peer; });
}

size_t RoutingTable::size() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

std::vector<PeerId> RoutingTable::peers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  for (const auto& b : buckets_) {
    for (const auto& e : b) out.push_back(e.id);
  }
  return out;
}

std::vector<PeerId> RoutingTable::closest(const Key& target, size_t n) const {
  std::vector<std::pair<Key, PeerId>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& b : buckets_) {
      for (const auto& e : b) all.emplace_back(distance(e.key, target), e.id);
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerId> out;
  for (size_t i = 0; i < all.size() && i < n; ++i) out.push_back(all[i].second);
  return out;
}

std::vector<size_t> RoutingTable::nonempty_buckets() const {
  std::lock_guard lk(mu_);
  std::vector<size_t> out;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (!buckets_[i].empty()) out.push_back(i);
  }
  return out;
}

}  // namespace kb::p2p::kad
