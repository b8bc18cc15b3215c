// How the node reaches a peer: the host's connect behind an interface of one operation,
// so tests and special setups can put their own in its place, and what the dial strategy
// asks of a DHT when the host runs one.
#pragma once

#include <vector>

#include "internal/p2p/host/host.hpp"

namespace kb::node {

// A peer and the addresses to try for it.
struct PeerAddrInfo {
  p2p::PeerId id;
  std::vector<p2p::Multiaddr> addrs;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects `host` to the peer. `opts` carries what the call allows (relayed
  // connections, say); the caller bounds the time and may cancel.
  virtual Task<Result<void>> connect(p2p::Host& host, PeerAddrInfo target, p2p::StreamOptions opts) = 0;
};

// The host's own connect.
class DirectDialer final : public Dialer {
 public:
  Task<Result<void>> connect(p2p::Host& host, PeerAddrInfo target, p2p::StreamOptions opts) override;
};

// Peer routing through a DHT for the dial strategy's last step. Every call may be
// cancelled; the caller bounds the time.
class PeerRouting {
 public:
  virtual ~PeerRouting() = default;
  // Returns once the routing table is usable, or after `max`.
  virtual Task<void> wait_bootstrap(p2p::Host& host, Clock::duration max) = 0;
  // Whether the routing table holds anyone to ask.
  virtual bool has_peers(p2p::Host& host) = 0;
  // The peer's address record as the DHT has it.
  virtual Task<Result<PeerAddrInfo>> find_peer(p2p::Host& host, p2p::PeerId peer) = 0;
  // The providers one search of `key` finds.
  virtual Task<Result<std::vector<PeerAddrInfo>>> find_providers(p2p::Host& host, p2p::Cid key) = 0;
};

}  // namespace kb::node
