// One host's reachability on the internet: the DHT with its bootstrap, the user's own
// relays, hole punching and AutoNAT, with the tasks that keep them (the announcement, the
// own-relay keeper, the direct-path watch and the stable mapping, each in a file of its
// own).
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
#include "internal/node/reach/wan/announce.hpp"
#include "internal/node/reach/wan/clock.hpp"
#include "internal/node/reach/wan/direct_watch.hpp"
#include "internal/node/reach/wan/mapping.hpp"
#include "internal/node/reach/wan/relays.hpp"
#include "internal/node/reach/wan/shared.hpp"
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

struct WanConfig {
  bool is_host = false;  // the server host of a home
  std::vector<p2p::PeerAddrs> bootstrap;
  p2p::TxtResolver txt;                   // null: the system resolver
  util::WorkerPool* workers = nullptr;    // the DHT's DNS look-ups; needed by attach
  std::filesystem::path data_dir;         // "known_hosts.json", "wan_portmap.json"
  std::function<void(std::string)> logf;  // one "[WAN]" line; null: nothing logged
  std::shared_ptr<WanClock> clock;        // null: the system clock
  std::vector<PeerAddrInfo> relays;       // the own relays when the host is built
  std::shared_ptr<WanShared> shared;      // null: one of its own, with the environment's switches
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

  // The state and what it sets on the host's options (the address factory).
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
  // The switches and lists this state shares with its node and the node's other host.
  WanShared& shared() const { return *cfg_.shared; }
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

  // Through make, which fills the clock and the shared lists.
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
  // The server host's announcement under `key`, on its schedule.
  void announce(p2p::Cid key);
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
  Wake done_;              // the state's context: set by close
  Wake boot_done_;         // latched when the bootstrap task ends
  Wake addr_changed_;      // one mark at most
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
