// The node's two libp2p hosts as one service: the server host while it shares as a home,
// otherwise a client host for outbound calls, each with its reachability state; the dial
// strategy and the outbound streams over them. It reaches the node through its
// NodeContext, and the other services through the hooks the node gives it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/node/context.hpp"
#include "internal/node/reach/dialer.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

class WanState;

// The version of the core the start event names, whatever the application's is.
inline constexpr std::string_view kCoreVersion = "0.4.0";
// The longest an outbound stream takes to open.
inline constexpr std::chrono::seconds kOpenTimeout{90};

class HostService {
 public:
  // What the hosts ask of the node's other services.
  struct Hooks {
    std::function<void(p2p::HostOptions&)> server_handlers;  // the peer protocols of a home
    std::function<void(p2p::HostOptions&)> client_handlers;  // what the client host takes
    std::function<bool(const std::string& peer)> is_paired;
    std::function<std::size_t()> paired_count;
    std::function<void()> before_start;  // runs before the server host opens
    std::function<void()> after_stop;    // runs as the server host stops, before it closes
  };

  HostService(NodeContext& ctx, const Options& opt, const p2p::PrivateKey& priv, Hooks hooks);
  ~HostService() { close_hosts(); }
  // Closes the hosts that are still open, and nothing else; close() is the orderly way
  // out.
  void close_hosts();

  // See the calls of the same names on Node.
  Result<void> start_host();
  void stop_host();
  void close();
  bool running() const;
  std::vector<std::string> share_addrs() const;
  std::vector<std::string> own_relay_addrs() const;
  std::vector<std::string> relay_circuit_addrs() const;
  std::shared_ptr<WanState> wan() const;
  util::Json direct_stats() const;
  Result<std::shared_ptr<p2p::Host>> dial_host();
  std::shared_ptr<p2p::Host> current_host() const;
  Result<void> check_relay_limit(const p2p::MuxedStream& s, std::int64_t bytes) const;
  Task<Result<std::shared_ptr<p2p::MuxedStream>>> open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                       std::string protocol, Clock::time_point until);
  Task<Result<void>> retry_stale(p2p::PeerId peer, std::function<Task<Result<void>>()> op);
  void close_peer(const std::string& peer);
  // The dial strategy: a live unlimited connection ("existing"); else hints, saved and
  // own-relay circuit addresses in one attempt of up to 12 s ("saved-addrs"); else a DHT
  // lookup when there is one ("dht-findpeer", "dht-record"), until `deadline`. Fails with
  // the failed ways joined by "; ".
  Task<Result<std::string>> connect_target(std::shared_ptr<p2p::Host> host, PeerAddrInfo target,
                                           Clock::time_point deadline);
  // Records the peer's addresses and relays in "known_hosts.json" after a connection.
  void remember_host(p2p::Host& host, const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& hints);
  // The peer's saved addresses from "known_hosts.json".
  std::vector<p2p::Multiaddr> known_addrs(const p2p::PeerId& peer) const;

 private:
  Result<p2p::HostOptions> server_options() const;
  p2p::HostOptions client_options() const;
  // Builds a host with its reachability state and starts the state's work; the state is
  // closed again when either fails.
  Result<std::pair<std::shared_ptr<p2p::Host>, std::shared_ptr<WanState>>> build_host(p2p::HostOptions o, bool is_host);
  std::function<void(std::string)> host_log() const;
  // Paired devices are protected on both hosts: never trimmed, always admitted. It reads
  // the paired list at each use, so pairing and unpairing take effect at once.
  std::function<bool(const p2p::PeerId&)> paired_protection() const;
  Task<Result<PeerAddrInfo>> lookup_peer(p2p::Host& host, PeerRouting& routing, p2p::PeerId peer, std::string& label);
  // The reachability state of `host` when it is one of the node's hosts.
  std::shared_ptr<WanState> wan_of(const p2p::Host& host) const;
  std::vector<PeerAddrInfo> static_relays() const;
  void emit(const Event& e) const { ctx_.emit(e); }

  NodeContext& ctx_;
  const Executor& ex_;
  const Options& opt_;
  const p2p::PrivateKey& priv_;
  const p2p::PeerId& id_;
  const Hooks hooks_;
  mutable std::mutex mu_;
  std::shared_ptr<p2p::Host> srv_;     // guarded by mu_
  std::shared_ptr<p2p::Host> cli_;     // guarded by mu_
  std::shared_ptr<WanState> srv_wan_;  // guarded by mu_
  std::shared_ptr<WanState> cli_wan_;  // guarded by mu_
};

}  // namespace kb::node
