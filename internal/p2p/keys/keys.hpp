// Identity keys and peer ids.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/p2p/stream.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p {

enum class KeyType { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

// A public key of any type libp2p peers use. Ed25519 keys can verify; RSA (PKCS#1 v1.5
// with SHA-256), secp256k1 and ECDSA P-256 (both with SHA-256 and DER signatures) too.
class PublicKey {
 public:
  KeyType type() const { return type_; }
  // The raw key bytes as carried in the libp2p protobuf "Data" field.
  const Bytes& raw() const { return data_; }
  // The libp2p protobuf encoding (PublicKey { Type, Data }), deterministic.
  Bytes marshal() const;
  static Result<PublicKey> unmarshal(BytesView pb);
  static Result<PublicKey> from_raw(KeyType type, BytesView data);
  bool verify(BytesView message, BytesView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  KeyType type_ = KeyType::Ed25519;
  Bytes data_;
};

// An Ed25519 private key: the identity of this device.
class PrivateKey {
 public:
  static PrivateKey generate();
  // From the 32-byte seed.
  static Result<PrivateKey> from_seed(BytesView seed);
  // The libp2p protobuf encoding (PrivateKey { Type, Data }), Data = seed || public key.
  Bytes marshal() const;
  static Result<PrivateKey> unmarshal(BytesView pb);

  const PublicKey& public_key() const { return pub_; }
  // The 64-byte Ed25519 signature; empty for a default-constructed key.
  Bytes sign(BytesView message) const;
  const Bytes& seed() const { return seed_; }

 private:
  Bytes seed_;
  PublicKey pub_;
};

// A peer id: the multihash of a public key's protobuf encoding.
class PeerId {
 public:
  PeerId() = default;
  // Identity multihash when the encoded key is at most 42 bytes, else sha2-256.
  static PeerId from_public_key(const PublicKey& key);
  // From the binary multihash.
  static Result<PeerId> from_bytes(BytesView multihash);
  // From text: base58btc ("12D3KooW...", "Qm...") or a CIDv1 with codec libp2p-key.
  static Result<PeerId> parse(std::string_view text);

  const Bytes& bytes() const { return mh_; }
  std::string to_base58() const;
  bool empty() const { return mh_.empty(); }
  // The public key, when the id inlines it (identity multihash).
  Result<PublicKey> extract_public_key() const;
  // True when this id is derived from `key`.
  bool matches(const PublicKey& key) const;

  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  Bytes mh_;
};

}  // namespace kb::p2p

template <>
struct std::hash<kb::p2p::PeerId> {
  size_t operator()(const kb::p2p::PeerId& p) const noexcept;
};
