// What the host knows of other peers: addresses with lifetimes, public keys, protocols,
// agent versions, the address each peer saw us at, and round-trip times. Thread-safe;
// time is passed in, so nothing here reads a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p {

// Address lifetimes. The two longest never run out; they differ so that the addresses
// of a connection can be lowered to kRecentlyConnectedAddrTtl when it closes
// (update_addrs), while addresses given by configuration stay.
inline constexpr Clock::duration kPermanentAddrTtl = Clock::duration::max();
inline constexpr Clock::duration kConnectedAddrTtl = Clock::duration::max() - Clock::duration(1);
inline constexpr Clock::duration kRecentlyConnectedAddrTtl = std::chrono::minutes(10);
// Addresses heard from third parties (DHT answers, hints) that have not been dialled.
inline constexpr Clock::duration kTempAddrTtl = std::chrono::minutes(2);
// Peers announce their own addresses; this bounds what one peer can make us keep.
inline constexpr size_t kMaxAddrsPerPeer = 64;
// How long the address a peer saw us at counts for observed_addrs().
inline constexpr Clock::duration kObservedAddrTtl = std::chrono::minutes(10);
// Weight of a new round-trip sample in the moving average.
inline constexpr double kLatencySmoothing = 0.1;

// One of our addresses as peers observed it, and how many distinct peers reported it.
struct ObservedAddr {
  Multiaddr addr;
  size_t observers = 0;
  friend bool operator==(const ObservedAddr&, const ObservedAddr&) = default;
};

class PeerStore {
 public:
  // Adds addresses that live for `ttl` from `now`. A known address keeps whichever
  // lifetime ends later. A ttl of zero or less adds nothing. When the peer already has
  // kMaxAddrsPerPeer live addresses, a new one replaces the one that ends first, if
  // that one ends before the new one would.
  void add_addrs(const PeerId& peer, std::span<const Multiaddr> addrs, Clock::duration ttl, Clock::time_point now);
  void add_addr(const PeerId& peer, const Multiaddr& addr, Clock::duration ttl, Clock::time_point now);
  // Gives every address that was added with `old_ttl` the lifetime `new_ttl` from `now`
  // (zero or less removes them).
  void update_addrs(const PeerId& peer, Clock::duration old_ttl, Clock::duration new_ttl, Clock::time_point now);
  // The live addresses in the order first added; expired ones are dropped.
  std::vector<Multiaddr> addrs(const PeerId& peer, Clock::time_point now);

  // Fails when the key is not the one the peer id is derived from.
  Result<void> set_public_key(const PeerId& peer, const PublicKey& key);
  // The stored key, else the one the peer id inlines.
  std::optional<PublicKey> public_key(const PeerId& peer) const;

  // Replaces the peer's protocols (duplicates dropped, order kept).
  void set_protocols(const PeerId& peer, std::vector<std::string> protocols);
  void add_protocols(const PeerId& peer, std::span<const std::string> protocols);
  std::vector<std::string> protocols(const PeerId& peer) const;
  bool supports(const PeerId& peer, std::string_view protocol) const;

  void set_agent_version(const PeerId& peer, std::string agent);
  std::string agent_version(const PeerId& peer) const;

  // The address `by` reports having seen us at (its identify observedAddr); the latest
  // report of a peer replaces its earlier one.
  void set_observed_addr(const PeerId& by, const Multiaddr& addr, Clock::time_point now);
  // Our addresses as reported within kObservedAddrTtl before `now`, most observers first.
  std::vector<ObservedAddr> observed_addrs(Clock::time_point now) const;

  // Feeds one round-trip sample into the peer's moving average: the first sample is
  // taken as it is, later ones as kLatencySmoothing * sample + (1 - kLatencySmoothing) * old.
  void record_latency(const PeerId& peer, std::chrono::nanoseconds sample);
  std::optional<std::chrono::nanoseconds> latency(const PeerId& peer) const;

 private:
  struct Addr {
    Multiaddr addr;
    Clock::duration ttl;
    Clock::time_point expires;
  };
  struct Observed {
    Multiaddr addr;
    Clock::time_point seen;
  };
  struct Record {
    std::vector<Addr> addrs;
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::string agent;
    std::optional<Observed> observed;
    std::optional<double> latency_ns;
  };

  void add_one(Record& r, const Multiaddr& addr, Clock::duration ttl, Clock::time_point now);
  const Record* find(const PeerId& peer) const;

  mutable std::mutex mu_;
  std::unordered_map<PeerId, Record> peers_;
};

}  // namespace kb::p2p
