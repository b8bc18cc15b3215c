// The Kademlia key space: keys are SHA-256 hashes, distance is their XOR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/p2p/stream.hpp"

namespace kb::p2p::kad {

using Key = std::array<uint8_t, 32>;

// The point of a DHT key (a peer id's bytes, a multihash) in the key space.
Key key_of(BytesView raw);
Key distance(const Key& a, const Key& b);
// Leading bits `a` and `b` share: 256 for equal keys.
size_t common_prefix_len(const Key& a, const Key& b);
// True when `a` is strictly closer to `target` than `b`.
bool closer(const Key& a, const Key& b, const Key& target);

}  // namespace kb::p2p::kad
