// One iterative lookup as a pure state machine: which peers to ask next, what their
// answers and failures change, and when the lookup is over. The caller does the I/O.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/p2p/kad/detail/keyspace.hpp"
#include "internal/p2p/keys/keys.hpp"

namespace kb::p2p::kad {

class Lookup {
 public:
  // At most this many candidates are remembered; farther ones not yet asked are dropped.
  static constexpr size_t kMaxCandidates = 200;

  Lookup(const Key& target, const PeerId& self, size_t k, size_t alpha, size_t max_requests);

  // Adds peers worth asking (our own id and known peers are ignored).
  void add(const std::vector<PeerId>& peers);
  // The peers to ask now, marked as asked: the closest not yet asked, while fewer than
  // alpha requests are in flight and the k closest answers are not all in.
  std::vector<PeerId> next();
  void on_success(const PeerId& peer, const std::vector<PeerId>& closer);
  void on_failure(const PeerId& peer);
  // Nothing in flight and nothing left worth asking (or the request budget is spent).
  bool done() const;
  size_t in_flight() const { return in_flight_; }
  size_t requests() const { return requests_; }
  // The peers that answered, closest first, at most n.
  std::vector<PeerId> closest_answered(size_t n) const;

 private:
  enum class State { Waiting, Asked, Answered, Failed };
  struct Candidate {
    PeerId id;
    Key dist;
    State state;
  };
  // Runs over the non-failed candidates in order of distance until k have answered;
  // calls fn for each waiting one until it returns false.
  template <class Cands, class Fn>
  static void for_each_waiting(Cands& cands, size_t k, Fn fn);
  void finish(const PeerId& peer, State st);

  Key target_;
  PeerId self_;
  size_t k_, alpha_, max_requests_;
  size_t in_flight_ = 0, requests_ = 0;
  std::vector<Candidate> cands_;  // by distance to the target
};

}  // namespace kb::p2p::kad
