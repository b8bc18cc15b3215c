// Admission of inbound connections before and beside the resource limits. A connection
// that has not finished its handshake by a short deadline is closed, and such half-open
// connections are capped per source address and in all; established inbound connections
// are capped per source address too, since a new identity costs an attacker nothing.
// Peers the connection manager protects pass the established caps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

// Security handshake and muxer negotiation of an inbound connection.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{5000};
// A home's caps.
inline constexpr size_t kHalfOpenPerSource = 8;
inline constexpr size_t kHalfOpenTotal = 32;
inline constexpr size_t kInboundPerSource = 16;

inline constexpr size_t kNoCap = std::numeric_limits<size_t>::max();

struct AdmissionConfig {
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  size_t half_open_per_source = kNoCap;
  size_t half_open_total = kNoCap;
  // Established inbound connections of unprotected peers from one source address.
  size_t inbound_per_source = kNoCap;
};

// The caps of a home's server host.
AdmissionConfig hardened_admission();

// The source an inbound connection counts under: its remote IP address, an IPv6 address
// by its /64 (one machine commonly holds a whole /64). Nothing for addresses without an
// IP in front (relayed connections, whose relay limits them).
std::optional<std::string> source_of(const Multiaddr& remote);

// The connections in their handshake. A new one that would pass a cap takes the place of
// the oldest of its own source, or, when the total is full, of the oldest of the source
// holding the most, so that holding connections open keeps no one else out. Not
// thread-safe.
class HalfOpenSet {
 public:
  HalfOpenSet(size_t per_source, size_t total);

  struct Added {
    uint64_t id = 0;
    std::vector<uint64_t> evicted;  // to be closed by the caller
  };
  // A cap of 0 admits nothing: the new connection itself is among the evicted.
  Added add(const std::string& source);
  // The handshake ended (either way) or the connection was closed.
  void remove(uint64_t id);

  size_t size() const { return entries_.size(); }
  size_t count(const std::string& source) const;

 private:
  struct Entry {
    uint64_t id;
    std::string source;
  };
  void evict_oldest_of(const std::string& source, std::vector<uint64_t>& out);

  size_t per_source_, total_;
  uint64_t next_id_ = 1;
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace kb::p2p
