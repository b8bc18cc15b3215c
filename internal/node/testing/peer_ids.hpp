// Peer ids the node's tests make from a small number, the same number giving the same id.
#pragma once

#include <cstdint>
#include <string>

#include "internal/p2p/keys/keys.hpp"

namespace kb::node::testing {

inline std::string peer(int n) {
  p2p::Bytes seed(32, static_cast<std::uint8_t>(n));
  return p2p::PeerId::from_public_key(p2p::PrivateKey::from_seed(seed)->public_key()).to_base58();
}

}  // namespace kb::node::testing
