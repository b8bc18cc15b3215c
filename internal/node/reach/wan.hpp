// Internet reachability of the node's hosts: the user's own relays, the DHT with its
// bootstrap, the announcement of a home under its rendezvous key, the own-relay keeper,
// the direct-path watch, and the process-wide lists they share.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/reach/dialer.hpp"
#include "internal/node/reach/wake.hpp"
#include "internal/node/reach/wan_portmap.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/kad/kad.hpp"
#include "internal/util/format.hpp"
#include "internal/util/timeout.hpp"

namespace kb::p2p {
class RelayClient;
class AutoRelay;
class AutoNat;
class Dcutr;
}  // namespace kb::p2p

namespace kb::node {

// ---- the user's own relays (process-wide) ----

// Multiaddrs ending in "/p2p/<relay id>", separated by blanks, tabs, line breaks or
// commas; the addresses of one relay are grouped into one record, in order.
Result<std::vector<PeerAddrInfo>> parseAddrInfoList(std::string_view text);
// Replaces the relay list; an invalid text is refused and the list stays as it was.
Result<void> SetRelays(std::string_view text);
// A copy of the relay list.
std::vector<PeerAddrInfo> currentRelays();
// The relay list text of this start: FERNHOLD_RELAYS, trimmed, when it is not empty,
// else the "relays" setting.
std::string relayListText(std::string_view setting);

// The key a home announces itself under: CIDv1, raw, SHA-256 of "fernhold/host/v1/" and
// the base58 peer id.
p2p::Cid rendezvousCID(const p2p::PeerId& peer);
// The addresses by the id of the relay they run through (the last "/p2p/" before any
// "/p2p-circuit"); addresses without "/p2p/" are left out.
std::map<std::string, std::vector<p2p::Multiaddr>> groupByRelay(const std::vector<p2p::Multiaddr>& addrs);

// ---- stable mapped addresses and direct-path counters (process-wide) ----

std::vector<p2p::Multiaddr> stableAddrsSnapshot();
void setStableAddrs(std::vector<p2p::Multiaddr> addrs);
// Drops the addresses that the router shows on the stable mapping's external IPv4 address
// with another port; unchanged while nothing is mapped.
std::vector<p2p::Multiaddr> filterStrayMappings(std::vector<p2p::Multiaddr> addrs);

struct DirectCounters {
  std::int64_t directUpgrades = 0;
  std::int64_t relayedEpisodes = 0;
};
DirectCounters directCounters();
namespace detail {
void countEpisode();
void countUpgrade();
}  // namespace detail

// One check of the direct-path watch: each connected peer (base58 id) with whether it has
// a direct connection, against the table of the last check, which it updates. Gives the
// peers whose relayed episode begins (false) or who were upgraded to direct (true).
std::vector<std::pair<std::string, bool>> directPathCheck(std::map<std::string, bool>& table,
                                                          const std::vector<std::pair<std::string, bool>>& peers);
// "66%" for 2 upgrades in 3 episodes; "" before the first episode.
std::string successRate(std::int64_t upgrades, std::int64_t episodes);

// ---- time ----

// The clock of the reachability tasks; tests put a hand-driven one in its place.
class WanClock {
 public:
  virtual ~WanClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Waits `d`; ends early when the wait is cancelled.
  virtual Task<void> sleep(Clock::duration d) = 0;
};
std::shared_ptr<WanClock> systemWanClock();

// The periods of the announcement loop.
struct AnnounceTimes {
  Clock::duration first = std::chrono::seconds(3);
  Clock::duration period = std::chrono::minutes(30);
  Clock::duration settle = std::chrono::seconds(8);   // after an address change
  Clock::duration minGap = std::chrono::seconds(20);  // since the last success
};

// The announcement schedule: `attempt` once after `first` (even when `done` is set by
// then), then every `period` and after address changes, until `done` is set.
Task<void> announceSchedule(WanClock& clock, Wake& done, Wake& addrChanged, AnnounceTimes times,
                            std::function<Task<void>()> attempt,
                            std::function<std::chrono::system_clock::time_point()> lastAnnounce);

// ---- one host's reachability ----

struct WanConfig {
  bool isHost = false;  // the server host of a home
  std::vector<p2p::PeerAddrs> bootstrap;
  p2p::TxtResolver txt;                // null: the system resolver
  std::filesystem::path dataDir;       // "known_hosts.json", "wan_portmap.json"
  std::function<void(std::string)> logf;  // one "[WAN]" line; null: nothing logged
  std::shared_ptr<WanClock> clock;     // null: the system clock
  std::vector<PeerAddrInfo> relays;    // the own relays when the host is built
};

class WanState : public std::enable_shared_from_this<WanState> {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{15};
  static constexpr std::chrono::seconds kAnnounceBootWait{60};
  static constexpr std::chrono::seconds kProvideTimeout{180};
  static constexpr std::chrono::seconds kWatchPeriod{3};
  static constexpr std::chrono::seconds kKeeperPeriod{60};
  static constexpr std::chrono::minutes kRenewBefore{5};
  static constexpr std::chrono::seconds kRelayWork{20};
  static constexpr std::chrono::minutes kMapRetry{5};
  static constexpr std::chrono::minutes kMapRenew{20};

  // The state and what it sets on the host's options (the address factory). The
  // switches are read now.
  static std::shared_ptr<WanState> make(Executor ex, WanConfig cfg);
  void applyOptions(p2p::HostOptions& o);
  // Builds the host's DHT, relay client, hole punching, AutoNAT and (server host) the
  // automatic relay service, then starts the background work. Fails when the DHT cannot
  // be made.
  Result<void> attach(std::shared_ptr<p2p::Host> host);
  // Ends every task of the state at its next wait and closes the DHT. Idempotent.
  void close();

  // The server host's own-relay keeper over `relays` (nothing without relays or on a
  // client host).
  void keepOwnRelayReservations(std::vector<PeerAddrInfo> relays);
  // The direct-path watch of the host.
  void watchDirectConnections();
  // The server host's stable port mapping of `listenPort` through `mapper` (nothing
  // without a mapper, a port or a data folder, or on a client host).
  void keepStableMapping(std::filesystem::path dataDir, int listenPort, std::shared_ptr<StableMapper> mapper);

  bool isHost() const { return cfg_.isHost; }
  bool closed() const { return done_.isSet(); }
  std::shared_ptr<p2p::Host> host() const;
  std::shared_ptr<p2p::Dht> dht() const;
  std::vector<p2p::Multiaddr> relayAddrs() const;
  std::chrono::system_clock::time_point lastAnnounce() const;
  int bootOK() const;
  int bootTotal() const { return static_cast<int>(cfg_.bootstrap.size()); }
  // Adds an address-change mark (dropped when one is pending).
  void markAddrChanged() { addrChanged_.set(); }
  // Returns once the routing table has more than 3 peers, the bootstrap ended, the state
  // closed, or `max` passed.
  Task<void> waitBootstrap(Clock::duration max);
  // The DHT as the dial strategy asks it.
  std::shared_ptr<PeerRouting> routing();

  template <class... A>
  void log(std::string_view format, const A&... args) const {
    if (cfg_.logf) cfg_.logf(util::sprintf(format, args...));
  }

  // Up to n relay candidates not handed out before by this call: the DHT's routing table,
  // then the connected peers, each with the addresses the peer store has.
  std::vector<PeerAddrInfo> relayCandidates(std::size_t n);

  WanState(Executor ex, WanConfig cfg);

 private:
  std::vector<p2p::Multiaddr> advertised(std::vector<p2p::Multiaddr> addrs) const;
  void watchEvents();
  void onEvent(const p2p::HostEvent& ev);
  void spawn(std::function<Task<void>(std::shared_ptr<WanState>)> task);
  // The clock's sleep, ended early by close; false when the state closed.
  Task<bool> sleepCtx(Clock::duration d);
  // `op` within `limit`, ended early by close ("context canceled").
  template <class T>
  Task<Result<T>> underCtx(Task<Result<T>> op, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (done_.isSet()) co_return fail("context canceled");
    auto bounded = util::with_timeout(std::move(op), limit, Error::wrap("context deadline exceeded", p2p::ErrTimeout));
    auto r = co_await (std::move(bounded) || done_.wait());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail("context canceled");
  }
  Task<void> bootstrapTask();
  Task<void> connectOwnRelay(PeerAddrInfo relay);
  Task<void> announceOnce(p2p::Cid key);
  Task<void> ownRelayKeeper(std::vector<PeerAddrInfo> relays);
  Task<void> reserveOn(const PeerAddrInfo& relay, std::map<std::string, std::chrono::system_clock::time_point>& ends);
  Task<void> tryLocalRelayAddrs(const PeerAddrInfo& relay);
  Task<void> directWatch();
  Task<void> mappingKeeper(std::filesystem::path dataDir, int listenPort, std::shared_ptr<StableMapper> mapper);

  const Executor ex_;
  const WanConfig cfg_;
  const bool holePunch_;
  const bool forcePrivate_;
  Wake done_;         // the state's context: set by close
  Wake bootDone_;     // latched when the bootstrap task ends
  Wake addrChanged_;  // one mark at most
  mutable std::mutex mu_;  // guards what follows
  std::shared_ptr<p2p::Host> h_;
  std::shared_ptr<p2p::Dht> kdht_;
  std::shared_ptr<p2p::RelayClient> relay_;
  std::shared_ptr<p2p::Dcutr> dcutr_;
  std::shared_ptr<p2p::AutoNat> autonat_;
  std::shared_ptr<p2p::AutoRelay> autorelay_;
  std::uint64_t sub_ = 0;
  std::vector<p2p::Multiaddr> relayAddrs_;
  std::chrono::system_clock::time_point lastAnnounce_{};
  int bootOK_ = 0;
};

}  // namespace kb::node
