// The 25519 DH functions: X25519 key pairs and key agreement.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/util/error.hpp"

namespace kb::p2p::noise {

inline constexpr size_t kDhLen = 32;
using DhKey = std::array<uint8_t, kDhLen>;

// A Curve25519 key pair. The private half is wiped when the pair goes away.
struct KeyPair {
  DhKey private_key{};
  DhKey public_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// A fresh key pair from the system's secure random source.
Result<KeyPair> generate_keypair();
// The key pair of a given private key (used for fixed keys: test vectors, fuzzing).
Result<KeyPair> keypair_from_private(std::span<const uint8_t, kDhLen> private_key);
// X25519(private, public). Fails for public keys of small order (an all-zero output).
Result<DhKey> dh(const KeyPair& local, std::span<const uint8_t, kDhLen> remote_public);

}  // namespace kb::p2p::noise
