#include "internal/p2p/kad/detail/lookup.hpp"

#include <algorithm>

namespace kb::p2p::kad {

Lookup::Lookup(const Key& target, const PeerId& self, size_t k, size_t alpha, size_t max_requests)
    : target_(target), self_(self), k_(k), alpha_(alpha), max_requests_(max_requests) {}

void Lookup::add(const std::vector<PeerId>& peers) {
  for (const auto& p : peers) {
    if (p == self_) continue;
    if (std::any_of(cands_.begin(), cands_.end(), [&](const Candidate& c) { return c.id == p; })) continue;
    Candidate c{p, distance(key_of(p.bytes()), target_), State::Waiting};
    auto at = std::upper_bound(cands_.begin(), cands_.end(), c.dist,
                               [](const Key& d, const Candidate& x) { return d < x.dist; });
    cands_.insert(at, std::move(c));
  }
  // Drop the farthest peers not asked yet; asked ones stay so their answers find them.
  for (size_t i = cands_.size(); i > 0 && cands_.size() > kMaxCandidates; --i) {
    if (cands_[i - 1].state == State::Waiting) cands_.erase(cands_.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
}

template <class Cands, class Fn>
void Lookup::for_each_waiting(Cands& cands, size_t k, Fn fn) {
  size_t answered = 0;
  for (auto& c : cands) {
    if (answered >= k) return;
    if (c.state == State::Answered) ++answered;
    if (c.state == State::Waiting && !fn(c)) return;
  }
}

std::vector<PeerId> Lookup::next() {
  std::vector<PeerId> out;
  for_each_waiting(cands_, k_, [&](Candidate& c) {
    if (in_flight_ >= alpha_ || requests_ >= max_requests_) return false;
    c.state = State::Asked;
    ++in_flight_;
    ++requests_;
    out.push_back(c.id);
    return true;
  });
  return out;
}

void Lookup::finish(const PeerId& peer, State st) {
  for (auto& c : cands_) {
    if (c.id == peer && c.state == State::Asked) {
      c.state = st;
      --in_flight_;
      return;
    }
  }
}

void Lookup::on_success(const PeerId& peer, const std::vector<PeerId>& closer) {
  finish(peer, State::Answered);
  add(closer);
}

void Lookup::on_failure(const PeerId& peer) { finish(peer, State::Failed); }

bool Lookup::done() const {
  if (in_flight_ > 0) return false;
  if (requests_ >= max_requests_) return true;
  bool waiting = false;
  for_each_waiting(cands_, k_, [&](const Candidate&) {
    waiting = true;
    return false;
  });
  return !waiting;
}

std::vector<PeerId> Lookup::closest_answered(size_t n) const {
  std::vector<PeerId> out;
  for (const auto& c : cands_) {
    if (out.size() >= n) break;
    if (c.state == State::Answered) out.push_back(c.id);
  }
  return out;
}

}  // namespace kb::p2p::kad
