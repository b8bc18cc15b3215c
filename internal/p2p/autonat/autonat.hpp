// The AutoNAT client: asks connected peers to dial our addresses back and decides
// whether this host is reachable from the internet (Unknown, Public, Private). It uses
// the per-address checks of AutoNAT v2 ("/libp2p/autonat/2/dial-request", answered by
// a dial-back on "/libp2p/autonat/2/dial-back") and, with servers that only speak it,
// AutoNAT v1 ("/libp2p/autonat/1.0.0"). Every change goes out on the host's event bus as
// LocalReachabilityChanged. It never serves checks for others.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/host/host.hpp"

namespace kb::p2p {

inline constexpr std::string_view kAutoNatV1Protocol = "/libp2p/autonat/1.0.0";
inline constexpr std::string_view kAutoNatV2DialRequest = "/libp2p/autonat/2/dial-request";
inline constexpr std::string_view kAutoNatV2DialBack = "/libp2p/autonat/2/dial-back";

using Reachability = LocalReachabilityChanged::Reachability;
// "Unknown", "Public", "Private".
std::string_view reachability_text(Reachability r);

// What one server found about one address.
enum class DialOutcome { Reachable, Unreachable };
struct DialCheck {
  Multiaddr addr;
  DialOutcome outcome;
};

// Turns the servers' answers into one reachability. Each server has one vote (its
// latest); `confirmations` agreeing votes switch the state. Pure, no I/O.
class ReachabilityVotes {
 public:
  explicit ReachabilityVotes(size_t confirmations) : confirmations_(confirmations) {}
  // Returns the reachability after the vote.
  Reachability record(const PeerId& server, DialOutcome outcome);
  Reachability current() const { return current_; }
  // Fixes the state; later votes change nothing.
  void pin(Reachability r) {
    current_ = r;
    pinned_ = true;
  }

 private:
  static constexpr size_t kMaxServers = 32;
  size_t confirmations_;
  Reachability current_ = Reachability::Unknown;
  bool pinned_ = false;
  std::vector<std::pair<PeerId, DialOutcome>> votes_;  // oldest first
};

struct AutoNatOptions {
  // Treat the host as not publicly reachable: Private at once, no checks.
  bool force_private = false;
  size_t confirmations = 3;
  size_t servers_per_round = 5;
  std::chrono::milliseconds boot_delay{15000};
  std::chrono::milliseconds retry_interval{90000};     // while Unknown
  std::chrono::milliseconds refresh_interval{900000};  // once decided
  std::chrono::milliseconds request_timeout{30000};
  // Most bytes we pay for a v2 dial to an address of another IP.
  size_t max_dial_data = 100000;
  // The addresses to check; null: the host's advertised and observed addresses.
  std::function<std::vector<Multiaddr>()> candidate_addrs;
  // Private and loopback addresses are never sent unless this is set (tests).
  bool allow_private_addrs = false;
  std::function<void(std::string)> log;
};

class AutoNat : public std::enable_shared_from_this<AutoNat> {
 public:
  // Installs the dial-back handler and starts the checks (or, when forced, announces
  // Private).
  static std::shared_ptr<AutoNat> start(Executor ex, std::shared_ptr<Host> host, AutoNatOptions opts = {});
  ~AutoNat();

  Reachability reachability() const;
  // One v2 request to `server` about `addrs` (in order of priority).
  Task<Result<DialCheck>> check_v2(PeerId server, std::vector<Multiaddr> addrs);
  // One v1 request to `server`.
  Task<Result<DialCheck>> check_v1(PeerId server, std::vector<Multiaddr> addrs);
  // One round over up to servers_per_round connected servers; counts their votes.
  Task<void> probe();
  // Stops the checks and removes the handler. Idempotent. The background checks keep
  // the object alive until it is called.
  void close();

  struct Impl;

 private:
  explicit AutoNat(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kb::p2p
