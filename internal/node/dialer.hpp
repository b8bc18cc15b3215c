// How the node connects to a peer when no dial strategy of its own applies: an interface
// with one operation, so tests and special setups can put their own in its place.
#pragma once

#include <vector>

#include "internal/p2p/host/host.hpp"

namespace kb::node {

// A peer and the addresses to try for it.
struct PeerAddrInfo {
  p2p::PeerId ID;
  std::vector<p2p::Multiaddr> Addrs;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects `host` to the peer. `opts` carries what the call allows (relayed
  // connections, say); the caller bounds the time and may cancel.
  virtual Task<Result<void>> Connect(p2p::Host& host, PeerAddrInfo target, p2p::StreamOptions opts) = 0;
};

// The host's own connect.
class DirectDialer final : public Dialer {
 public:
  Task<Result<void>> Connect(p2p::Host& host, PeerAddrInfo target, p2p::StreamOptions opts) override;
};

}  // namespace kb::node
