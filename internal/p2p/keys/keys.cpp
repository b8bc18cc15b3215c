#include "internal/p2p/keys/keys.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "internal/p2p/keys/detail/evp.hpp"
#include "internal/p2p/keys/keys.pb.h"
#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

namespace {

constexpr uint8_t kTypeTag = 0x08;  // field 1, varint
constexpr uint8_t kDataTag = 0x12;  // field 2, length-delimited

// Peer ids hash these bytes, so there is exactly one encoding: both fields, in tag order,
// minimal varints, nothing else.
Bytes encode_key(KeyType type, BytesView data) {
  Bytes out;
  out.reserve(data.size() + 12);
  out.push_back(kTypeTag);
  varint_append(out, static_cast<uint64_t>(type));
  out.push_back(kDataTag);
  varint_append(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct KeyMessage {
  KeyType type;
  Bytes data;
};

// Decodes a PublicKey or PrivateKey message. Missing fields and unknown key types fail
// the parse; any encoding other than the canonical one is refused as well.
template <class Message>
Result<KeyMessage> decode_key(BytesView pb, const char* what) {
  Message msg;
  // The partial parse leaves the required-field check to us: the full one logs peer
  // input through the protobuf library.
  if (pb.size() > INT_MAX || !msg.ParsePartialFromArray(pb.data(), static_cast<int>(pb.size()))) {
    return fail(std::string(what) + ": invalid encoding");
  }
  if (!msg.has_type()) return fail(std::string(what) + ": missing or unknown key type");
  if (!msg.has_data()) return fail(std::string(what) + ": missing key data");
  KeyMessage out{static_cast<KeyType>(msg.type()), Bytes(msg.data().begin(), msg.data().end())};
  OPENSSL_cleanse(msg.mutable_data()->data(), msg.data().size());
  Bytes canonical = encode_key(out.type, out.data);
  bool same = std::ranges::equal(canonical, pb);
  OPENSSL_cleanse(canonical.data(), canonical.size());
  if (!same) {
    OPENSSL_cleanse(out.data.data(), out.data.size());
    return fail(std::string(what) + ": not in canonical encoding");
  }
  return out;
}

// Data of a libp2p Ed25519 private key: seed || public key, or the older
// seed || public key || public key.
constexpr size_t kPrivateDataSize = 2 * detail::kEd25519KeySize;
constexpr size_t kLegacyPrivateDataSize = 3 * detail::kEd25519KeySize;

}  // namespace

// ---- PublicKey ---------------------------------------------------------------------

Bytes PublicKey::marshal() const { return encode_key(type_, data_); }

Result<PublicKey> PublicKey::unmarshal(BytesView pb) {
  auto msg = decode_key<pb::PublicKey>(pb, "public key");
  if (!msg) return fail(msg.error());
  return from_raw(msg->type, msg->data);
}

Result<PublicKey> PublicKey::from_raw(KeyType type, BytesView data) {
  auto key = detail::load_public_key(type, data);
  if (!key) return fail(key.error());
  PublicKey out;
  out.type_ = type;
  out.data_.assign(data.begin(), data.end());
  return out;
}

bool PublicKey::verify(BytesView message, BytesView signature) const {
  auto key = detail::load_public_key(type_, data_);
  return key && detail::verify_signature(type_, key->get(), message, signature);
}

// ---- PrivateKey --------------------------------------------------------------------

PrivateKey PrivateKey::generate() {
  uint8_t seed[detail::kEd25519KeySize];
  if (RAND_priv_bytes(seed, sizeof seed) != 1) {
    std::fputs("fatal: no secure random bytes for a new key\n", stderr);
    std::abort();
  }
  auto key = from_seed(seed);
  OPENSSL_cleanse(seed, sizeof seed);
  if (!key) {
    std::fputs("fatal: cannot create an ed25519 key\n", stderr);
    std::abort();
  }
  return std::move(*key);
}

Result<PrivateKey> PrivateKey::from_seed(BytesView seed) {
  auto key = detail::ed25519_from_seed(seed);
  if (!key) return fail(key.error());
  auto pub = PublicKey::from_raw(KeyType::Ed25519, detail::ed25519_public_bytes(key->get()));
  if (!pub) return fail(pub.error());
  PrivateKey out;
  out.seed_.assign(seed.begin(), seed.end());
  out.pub_ = std::move(*pub);
  return out;
}

Bytes PrivateKey::marshal() const {
  Bytes data = seed_;
  data.insert(data.end(), pub_.raw().begin(), pub_.raw().end());
  Bytes out = encode_key(KeyType::Ed25519, data);
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

Result<PrivateKey> PrivateKey::unmarshal(BytesView pb) {
  auto msg = decode_key<pb::PrivateKey>(pb, "private key");
  if (!msg) return fail(msg.error());
  struct Wipe {
    Bytes& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{msg->data};
  if (msg->type != KeyType::Ed25519) return fail("private key: unsupported key type");
  BytesView data = msg->data;
  if (data.size() != kPrivateDataSize && data.size() != kLegacyPrivateDataSize) {
    return fail("private key: ed25519 key data must be 64 bytes");
  }
  BytesView seed = data.first(detail::kEd25519KeySize);
  BytesView pub = data.subspan(detail::kEd25519KeySize, detail::kEd25519KeySize);
  if (data.size() == kLegacyPrivateDataSize && !std::ranges::equal(pub, data.last(detail::kEd25519KeySize))) {
    return fail("private key: the two public key copies differ");
  }
  auto key = from_seed(seed);
  if (!key) return fail(key.error());
  if (!std::ranges::equal(key->public_key().raw(), pub)) {
    return fail("private key: public key does not belong to the private key");
  }
  return key;
}

Bytes PrivateKey::sign(BytesView message) const {
  auto key = detail::ed25519_from_seed(seed_);
  if (!key) return {};
  return detail::ed25519_sign(key->get(), message);
}

}  // namespace kb::p2p
