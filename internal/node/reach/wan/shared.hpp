// What the reachability of one node shares between its two hosts and the node: the
// switches of this start, the user's own relays, the stable mapped addresses and the
// direct-path counters. The node holds one; its hosts' states get it when they are made.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/reach/dialer.hpp"

namespace kb::node {

// The environment switches of the reachability, read once when the program starts.
struct WanSwitches {
  bool no_hole_punch = false;         // FERNHOLD_NO_HOLEPUNCH
  bool relay_only = false;            // FERNHOLD_RELAY_ONLY: circuit addresses only, no hole punching
  bool force_private = false;         // FERNHOLD_FORCE_PRIVATE: a home says it is private at once
  bool debug = false;                 // FERNHOLD_WAN_DEBUG: the dial candidates and relay connections
  std::optional<std::string> relays;  // FERNHOLD_RELAYS as it was given

  // The switches of the environment: each on when its value is exactly "1" or "true".
  static WanSwitches from_env();
  bool hole_punch() const { return !no_hole_punch && !relay_only; }
  // The relay list text of this start: FERNHOLD_RELAYS, trimmed, when it is not empty,
  // else the "relays" setting.
  std::string relay_list_text(std::string_view setting) const;
};

struct DirectCounters {
  std::int64_t direct_upgrades = 0;
  std::int64_t relayed_episodes = 0;
};

class WanShared {
 public:
  explicit WanShared(WanSwitches switches = {}) : switches_(std::move(switches)) {}
  WanShared(const WanShared&) = delete;
  WanShared& operator=(const WanShared&) = delete;

  WanSwitches switches() const;
  // Puts other switches in place of those of the start, for a node that runs already.
  void set_switches(WanSwitches switches);

  // Replaces the relay list; an invalid text is refused and the list stays as it was.
  Result<void> set_relays(std::string_view text);
  // A copy of the relay list.
  std::vector<PeerAddrInfo> relays() const;

  std::vector<p2p::Multiaddr> stable_addrs() const;
  void set_stable_addrs(std::vector<p2p::Multiaddr> addrs);
  // Drops the addresses that the router shows on the stable mapping's external IPv4
  // address with another port; unchanged while nothing is mapped.
  std::vector<p2p::Multiaddr> filter_stray_mappings(std::vector<p2p::Multiaddr> addrs) const;

  DirectCounters counters() const;
  void count_episode();
  void count_upgrade();

 private:
  mutable std::mutex mu_;  // guards what follows
  WanSwitches switches_;
  std::vector<PeerAddrInfo> relays_;
  std::vector<p2p::Multiaddr> stable_;
  DirectCounters counters_;
};

}  // namespace kb::node
