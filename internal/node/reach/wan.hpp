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
#include "internal/util/async/timeout.hpp"
#include "internal/util/async/worker_pool.hpp"
#include "internal/util/text/format.hpp"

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
Result<std::vector<PeerAddrInfo>> parse_addr_info_list(std::string_view text);
// Replaces the relay list; an invalid text is refused and the list stays as it was.
Result<void> set_relays(std::string_view text);
// A copy of the relay list.
std::vector<PeerAddrInfo> current_relays();
// The relay list text of this start: FERNHOLD_RELAYS, trimmed, when it is not empty,
// else the "relays" setting.
std::string relay_list_text(std::string_view setting);

// The key a home announces itself under: CIDv1, raw, SHA-256 of "fernhold/host/v1/" and
// the base58 peer id.
p2p::Cid rendezvous_cid(const p2p::PeerId& peer);
// The addresses by the id of the relay they run through (the last "/p2p/" before any
// "/p2p-circuit"); addresses without "/p2p/" are left out.
std::map<std::string, std::vector<p2p::Multiaddr>> group_by_relay(const std::vector<p2p::Multiaddr>& addrs);

// ---- stable mapped addresses and direct-path counters (process-wide) ----

std::vector<p2p::Multiaddr> stable_addrs_snapshot();
void set_stable_addrs(std::vector<p2p::Multiaddr> addrs);
// Drops the addresses that the router shows on the stable mapping's external IPv4 address
// with another port; unchanged while nothing is mapped.
std::vector<p2p::Multiaddr> filter_stray_mappings(std::vector<p2p::Multiaddr> addrs);

struct DirectCounters {
  std::int64_t direct_upgrades = 0;
  std::int64_t relayed_episodes = 0;
};
DirectCounters direct_counters();
namespace detail {
void count_episode();
void count_upgrade();
}  // namespace detail

// One check of the direct-path watch: each connected peer (base58 id) with whether it has
// a direct connection, against the table of the last check, which it updates. Gives the
// peers whose relayed episode begins (false) or who were upgraded to direct (true).
std::vector<std::pair<std::string, bool>> direct_path_check(std::map<std::string, bool>& table,
                                                          const std::vector<std::pair<std::string, bool>>& peers);
// "66%" for 2 upgrades in 3 episodes; "" before the first episode.
std::string success_rate(std::int64_t upgrades, std::int64_t episodes);

// ---- time ----

// The clock of the reachability tasks; tests put a hand-driven one in its place.
class WanClock {
 public:
  virtual ~WanClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Waits `d`; ends early when the wait is cancelled.
  virtual Task<void> sleep(Clock::duration d) = 0;
};
std::shared_ptr<WanClock> system_wan_clock();

// The periods of the announcement loop.
struct AnnounceTimes {
  Clock::duration first = std::chrono::seconds(3);
  Clock::duration period = std::chrono::minutes(30);
  Clock::duration settle = std::chrono::seconds(8);   // after an address change
  Clock::duration min_gap = std::chrono::seconds(20);  // since the last success
};

// The announcement schedule: `attempt` once after `first` (even when `done` is set by
// then), then every `period` and after address changes, until `done` is set.
Task<void> announce_schedule(WanClock& clock, Wake& done, Wake& addr_changed, AnnounceTimes times,
                            std::function<Task<void>()> attempt,
                            std::function<std::chrono::system_clock::time_point()> last_announce);

// ---- one host's reachability ----

struct WanConfig {
  bool is_host = false;  // the server host of a home
  std::vector<p2p::PeerAddrs> bootstrap;
  p2p::TxtResolver txt;                // null: the system resolver
  util::WorkerPool* workers = nullptr;  // the DHT's DNS look-ups; needed by attach
  std::filesystem::path data_dir;       // "known_hosts.json", "wan_portmap.json"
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
  void apply_options(p2p::HostOptions& o);
  // Builds the host's DHT, relay client, hole punching, AutoNAT and (server host) the
  // automatic relay service, then starts the background work. Fails when the DHT cannot
  // be made.
  Result<void> attach(std::shared_ptr<p2p::Host> host);
  // Ends every task of the state at its next wait and closes the DHT. Idempotent.
  void close();

  // The server host's own-relay keeper over `relays` (nothing without relays or on a
  // client host).
  void keep_own_relay_reservations(std::vector<PeerAddrInfo> relays);
  // The direct-path watch of the host.
  void watch_direct_connections();
  // The server host's stable port mapping of `listen_port` through `mapper` (nothing
  // without a mapper, a port or a data folder, or on a client host).
  void keep_stable_mapping(std::filesystem::path data_dir, int listen_port, std::shared_ptr<StableMapper> mapper);

  bool is_host() const { return cfg_.is_host; }
  bool closed() const { return done_.is_set(); }
  std::shared_ptr<p2p::Host> host() const;
  std::shared_ptr<p2p::Dht> dht() const;
  std::vector<p2p::Multiaddr> relay_addrs() const;
  std::chrono::system_clock::time_point last_announce() const;
  int boot_ok() const;
  int boot_total() const { return static_cast<int>(cfg_.bootstrap.size()); }
  // Adds an address-change mark (dropped when one is pending).
  void mark_addr_changed() { addr_changed_.set(); }
  // Returns once the routing table has more than 3 peers, the bootstrap ended, the state
  // closed, or `max` passed.
  Task<void> wait_bootstrap(Clock::duration max);
  // The DHT as the dial strategy asks it.
  std::shared_ptr<PeerRouting> routing();

  template <class... A>
  void log(std::string_view format, const A&... args) const {
    if (cfg_.logf) cfg_.logf(util::sprintf(format, args...));
  }

  // Up to n relay candidates not handed out before by this call: the DHT's routing table,
  // then the connected peers, each with the addresses the peer store has.
  std::vector<PeerAddrInfo> relay_candidates(std::size_t n);

  WanState(Executor ex, WanConfig cfg);

 private:
  std::vector<p2p::Multiaddr> advertised(std::vector<p2p::Multiaddr> addrs) const;
  void watch_events();
  void on_event(const p2p::HostEvent& ev);
  void spawn(std::function<Task<void>(std::shared_ptr<WanState>)> task);
  // The clock's sleep, ended early by close; false when the state closed.
  Task<bool> sleep_ctx(Clock::duration d);
  // `op` within `limit`, ended early by close ("context canceled").
  template <class T>
  Task<Result<T>> under_ctx(Task<Result<T>> op, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (done_.is_set()) co_return fail("context canceled");
    auto bounded = util::with_timeout(std::move(op), limit, Error::wrap("context deadline exceeded", p2p::ErrTimeout));
    auto r = co_await (std::move(bounded) || done_.wait());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail("context canceled");
  }
  Task<void> bootstrap_task();
  Task<void> connect_own_relay(PeerAddrInfo relay);
  Task<void> announce_once(p2p::Cid key);
  Task<void> own_relay_keeper(std::vector<PeerAddrInfo> relays);
  Task<void> reserve_on(const PeerAddrInfo& relay, std::map<std::string, std::chrono::system_clock::time_point>& ends);
  Task<void> try_local_relay_addrs(const PeerAddrInfo& relay);
  Task<void> direct_watch();
  Task<void> mapping_keeper(std::filesystem::path data_dir, int listen_port, std::shared_ptr<StableMapper> mapper);

  const Executor ex_;
  const WanConfig cfg_;
  const bool hole_punch_;
  const bool force_private_;
  Wake done_;         // the state's context: set by close
  Wake boot_done_;     // latched when the bootstrap task ends
  Wake addr_changed_;  // one mark at most
  mutable std::mutex mu_;  // guards what follows
  std::shared_ptr<p2p::Host> h_;
  std::shared_ptr<p2p::Dht> kdht_;
  std::shared_ptr<p2p::RelayClient> relay_;
  std::shared_ptr<p2p::Dcutr> dcutr_;
  std::shared_ptr<p2p::AutoNat> autonat_;
  std::shared_ptr<p2p::AutoRelay> autorelay_;
  std::uint64_t sub_ = 0;
  std::vector<p2p::Multiaddr> relay_addrs_;
  std::chrono::system_clock::time_point last_announce_{};
  int boot_ok_ = 0;
};

}  // namespace kb::node
