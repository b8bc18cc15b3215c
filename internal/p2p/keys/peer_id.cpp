#include <string>
#include <string_view>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

namespace {

// Encoded keys up to this size are inlined in the id instead of hashed.
constexpr size_t kMaxInlineKeySize = 42;
constexpr size_t kSha256Size = 32;
// Far above any real id in any base; bounds the decoding work on hostile input.
constexpr size_t kMaxTextSize = 1024;

std::unexpected<Error> invalid(std::string_view why) { return fail("invalid peer id: " + std::string(why)); }
std::unexpected<Error> invalid(const Error& cause) {
  return fail(Error::wrap("invalid peer id: " + cause.message(), cause));
}

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes encoded = key.marshal();
  Multihash mh = encoded.size() <= kMaxInlineKeySize ? Multihash::identity(encoded) : Multihash::sha256(encoded);
  PeerId id;
  id.mh_ = mh.encode();
  return id;
}

Result<PeerId> PeerId::from_bytes(BytesView multihash) {
  auto mh = Multihash::decode(multihash);
  if (!mh) return invalid(mh.error());
  if (mh->code == kMhSha256) {
    if (mh->digest.size() != kSha256Size) return invalid("sha2-256 digest must be 32 bytes");
  } else if (mh->code == kMhIdentity) {
    // Only what from_public_key would make: a short, valid key encoding.
    if (mh->digest.size() > kMaxInlineKeySize) return invalid("inlined key longer than 42 bytes");
    auto key = PublicKey::unmarshal(mh->digest);
    if (!key) return invalid(key.error());
  } else {
    return invalid("multihash is neither identity nor sha2-256");
  }
  PeerId id;
  id.mh_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return invalid("empty");
  if (text.size() > kMaxTextSize) return invalid("too long");
  if (text.starts_with('1') || text.starts_with("Qm")) {
    auto mh = base58_decode(text);
    if (!mh) return invalid(mh.error());
    return from_bytes(*mh);
  }
  auto cid = Cid::parse(text);
  if (!cid) return invalid(cid.error());
  if (cid->codec != kCodecLibp2pKey) return invalid("CID codec is not libp2p-key");
  return from_bytes(cid->hash.encode());
}

std::string PeerId::to_base58() const { return base58_encode(mh_); }

Result<PublicKey> PeerId::extract_public_key() const {
  auto mh = Multihash::decode(mh_);
  if (!mh) return invalid(mh.error());
  if (mh->code != kMhIdentity) return fail("peer id does not contain its public key");
  return PublicKey::unmarshal(mh->digest);
}

bool PeerId::matches(const PublicKey& key) const { return !empty() && from_public_key(key) == *this; }

}  // namespace kb::p2p

size_t std::hash<kb::p2p::PeerId>::operator()(const kb::p2p::PeerId& p) const noexcept {
  const auto& b = p.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
