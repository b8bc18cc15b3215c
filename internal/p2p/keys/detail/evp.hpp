// OpenSSL EVP key handling behind the key types: loading a key from its libp2p Data
// bytes, Ed25519 signing, and signature checks.
#pragma once

#include <memory>

#include <openssl/evp.h>

#include "internal/p2p/keys/keys.hpp"

namespace kb::p2p::detail {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kSecp256k1KeySize = 33;  // compressed point
inline constexpr int kRsaMinBits = 2048;
inline constexpr int kRsaMaxBits = 8192;

// Loads a public key from the Data bytes of its type; fails on anything malformed.
Result<EvpKey> load_public_key(KeyType type, BytesView data);
bool verify_signature(KeyType type, EVP_PKEY* key, BytesView message, BytesView signature);

// Ed25519 from the 32-byte seed.
Result<EvpKey> ed25519_from_seed(BytesView seed);
Bytes ed25519_public_bytes(EVP_PKEY* key);
Bytes ed25519_sign(EVP_PKEY* key, BytesView message);

}  // namespace kb::p2p::detail
