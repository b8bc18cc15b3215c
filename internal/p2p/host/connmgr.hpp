// The connection manager's decisions: which connections to close when there are too
// many. Peers can be protected under tags, or by a check the owner gives (the node's
// paired devices), and given values; the host asks trim() and closes what it names.
// Thread-safe; time is passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p {

inline constexpr size_t kConnLowWater = 32;
inline constexpr size_t kConnHighWater = 96;
inline constexpr Clock::duration kConnGracePeriod = std::chrono::seconds(60);

struct ConnManagerConfig {
  size_t low_water = kConnLowWater;                 // trimming closes down to this many
  size_t high_water = kConnHighWater;               // trimming starts above this many
  Clock::duration grace_period = kConnGracePeriod;  // connections younger are never closed
};

using ConnId = uint64_t;

struct ConnInfo {
  ConnId id = 0;
  PeerId peer;
  Clock::time_point opened;
};

// Peers protected besides the tags; called without the manager's lock held.
using ProtectCheck = std::function<bool(const PeerId&)>;

class ConnManager {
 public:
  explicit ConnManager(ConnManagerConfig config = {}, ProtectCheck check = {});

  const ConnManagerConfig& config() const { return config_; }

  // A protected peer's connections are never trimmed while it has any tag or the check
  // holds for it.
  void protect(const PeerId& peer, std::string_view tag);
  // Removes one tag; gives whether the peer is still protected by others.
  bool unprotect(const PeerId& peer, std::string_view tag);
  bool is_protected(const PeerId& peer) const;
  bool is_protected(const PeerId& peer, std::string_view tag) const;

  // A peer's value is the sum of its tags' values (0 without tags); low values go first.
  void tag_peer(const PeerId& peer, std::string_view tag, int value);
  void untag_peer(const PeerId& peer, std::string_view tag);
  int peer_value(const PeerId& peer) const;

  // The connections to close. Nothing while there are at most high_water; otherwise
  // whole peers, lowest value first, among equal values the peer with the oldest
  // connection first, until at most low_water remain. Protected peers and connections
  // opened less than the grace period before `now` are kept.
  std::vector<ConnId> trim(std::vector<ConnInfo> conns, Clock::time_point now) const;

 private:
  ConnManagerConfig config_;
  const ProtectCheck check_;
  mutable std::mutex mu_;
  std::map<PeerId, std::set<std::string, std::less<>>> protected_;
  std::map<PeerId, std::map<std::string, int, std::less<>>> tags_;
};

}  // namespace kb::p2p
