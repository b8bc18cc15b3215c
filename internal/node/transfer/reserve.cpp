#include "internal/node/transfer/reserve.hpp"

#include <algorithm>

namespace kb::node {

DiskReserve::Claim::~Claim() {
  if (owner_) owner_->give_back(dev_, left_);
}

void DiskReserve::Claim::written(std::int64_t total) {
  const std::int64_t left = std::max<std::int64_t>(bytes_ - total, 0);
  if (!owner_ || left >= left_) return;
  owner_->give_back(dev_, left_ - left);
  left_ = left;
}

std::optional<DiskReserve::Claim> DiskReserve::claim(dev_t dev, std::int64_t bytes, std::int64_t reserve,
                                                     const std::function<std::int64_t()>& free) {
  bytes = std::max<std::int64_t>(bytes, 0);
  std::lock_guard lk(mu_);
  // The free space is read after the claims: a write that lands between the two is then
  // counted twice, never not at all (a claim shrinks only after its bytes are written).
  const auto it = pending_.find(dev);
  const std::int64_t others = it == pending_.end() ? 0 : it->second;
  if (reserve > 0) {
    const std::int64_t now_free = free();
    if (now_free >= 0 && now_free - others - bytes < reserve) return std::nullopt;
  }
  if (bytes > 0) pending_[dev] += bytes;
  return Claim(this, dev, bytes);
}

std::int64_t DiskReserve::pending(dev_t dev) const {
  std::lock_guard lk(mu_);
  const auto it = pending_.find(dev);
  return it == pending_.end() ? 0 : it->second;
}

void DiskReserve::give_back(dev_t dev, std::int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lk(mu_);
  const auto it = pending_.find(dev);
  if (it == pending_.end()) return;
  it->second -= bytes;
  if (it->second <= 0) pending_.erase(it);
}

}  // namespace kb::node
