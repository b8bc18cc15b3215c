// The connection upgrade: raw transport stream → security (Noise) → muxer (yamux).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/p2p/yamux/yamux.hpp"

namespace kb::p2p {

// The secure channels offered, in order of preference.
std::vector<std::string> default_security_protocols();

struct UpgradeOptions {
  const PrivateKey* identity = nullptr;
  std::vector<std::string> security = default_security_protocols();
  YamuxConfig yamux;
};

struct Upgraded {
  PeerId peer;
  PublicKey remote_key;
  std::string security;
  std::string muxer;
  std::shared_ptr<MuxedConn> mux;
};

// Both run on `strand`, the executor that owns `raw`. The caller bounds them in time.
// Outbound: `expected` is the dialled peer (empty when unknown); a different proven peer
// fails with ErrPeerIdMismatch.
Task<Result<Upgraded>> upgrade_outbound(std::shared_ptr<Stream> raw, const UpgradeOptions& opts, const PeerId& expected,
                                        Executor strand);
Task<Result<Upgraded>> upgrade_inbound(std::shared_ptr<Stream> raw, const UpgradeOptions& opts, Executor strand);

}  // namespace kb::p2p
