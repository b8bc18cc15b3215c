#include "internal/node/gate/limiter.hpp"

#include <algorithm>

namespace kb::node {

bool WindowLimiter::hit(std::string_view key, Clock::time_point now, Op op) {
  std::lock_guard lk(mu_);
  const std::string k(key);
  auto it = hits_.find(k);
  if (it != hits_.end()) {
    // A stamp exactly one window old still counts.
    while (!it->second.empty() && now - it->second.front() > window_) it->second.pop_front();
    if (it->second.empty()) {
      hits_.erase(it);
      it = hits_.end();
    }
  }
  const std::size_t count = it == hits_.end() ? 0 : it->second.size();
  if (hits_.size() > kMaxKeys) {
    Stamps kept;
    if (it != hits_.end()) kept = std::move(it->second);
    hits_.clear();
    it = hits_.end();
    if (op != Op::check && !kept.empty()) it = hits_.emplace(k, std::move(kept)).first;
  }
  if (op == Op::check || (op == Op::allow && count >= n_)) return count < n_;
  if (it == hits_.end()) it = hits_.emplace(k, Stamps{}).first;
  it->second.push_back(now);
  return count < n_;
}

bool WindowLimiter::allow(std::string_view key, Clock::time_point now) { return hit(key, now, Op::allow); }
bool WindowLimiter::check(std::string_view key, Clock::time_point now) { return hit(key, now, Op::check); }
void WindowLimiter::fail(std::string_view key, Clock::time_point now) { hit(key, now, Op::fail); }

std::size_t WindowLimiter::keys() const {
  std::lock_guard lk(mu_);
  return hits_.size();
}

bool Semaphore::try_acquire() {
  std::lock_guard lk(mu_);
  if (used_ >= max_) return false;
  ++used_;
  return true;
}

void Semaphore::release() {
  std::lock_guard lk(mu_);
  if (used_ > 0) --used_;
}

std::size_t Semaphore::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

bool FileSlots::others_there(const std::string& key) const {
  const auto other = [&](const auto& entry) { return entry.first != key; };
  return std::any_of(held_.begin(), held_.end(), other) || std::any_of(waits_.begin(), waits_.end(), other);
}

bool FileSlots::try_acquire(std::string_view key) {
  std::lock_guard lk(mu_);
  const std::string k(key);
  const auto now = clock_ ? clock_() : Clock::now();
  std::erase_if(waits_, [&](const auto& w) { return now - w.second > wait_; });
  const auto it = held_.find(k);
  const std::size_t mine = it == held_.end() ? 0 : it->second;
  if (used_ >= max_) {
    if (mine < share_) waits_[k] = now;
    return false;
  }
  if (mine >= share_ && others_there(k)) return false;
  ++used_;
  ++held_[k];
  waits_.erase(k);
  return true;
}

void FileSlots::release(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = held_.find(std::string(key));
  if (it == held_.end()) return;
  --used_;
  if (--it->second == 0) held_.erase(it);
}

std::size_t FileSlots::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::size_t FileSlots::used(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = held_.find(std::string(key));
  return it == held_.end() ? 0 : it->second;
}

bool PeerSlots::acquire(std::string_view key) {
  std::lock_guard lk(mu_);
  if (max_ == 0) return false;
  auto& n = used_[std::string(key)];
  if (n >= max_) return false;
  ++n;
  return true;
}

void PeerSlots::release(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = used_.find(std::string(key));
  if (it == used_.end()) return;
  if (--it->second == 0) used_.erase(it);
}

std::size_t PeerSlots::used(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = used_.find(std::string(key));
  return it == used_.end() ? 0 : it->second;
}

}  // namespace kb::node
