#include "internal/p2p/noise/detail/payload.hpp"

#include <algorithm>
#include <climits>

#include "internal/p2p/noise/noise.pb.h"

namespace kb::p2p::noise {

namespace {

BytesView view_of(const std::string& s) { return BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

Bytes static_key_signed_data(const DhKey& static_public) {
  Bytes data(kStaticKeyPrefix.size() + static_public.size());
  auto end = std::copy(kStaticKeyPrefix.begin(), kStaticKeyPrefix.end(), data.begin());
  std::copy(static_public.begin(), static_public.end(), end);
  return data;
}

Bytes encode_payload(const PrivateKey& identity, const DhKey& static_public, const std::vector<std::string>& muxers) {
  pb::noise::NoiseHandshakePayload msg;
  Bytes key = identity.public_key().marshal();
  Bytes sig = identity.sign(static_key_signed_data(static_public));
  msg.set_identity_key(key.data(), key.size());
  msg.set_identity_sig(sig.data(), sig.size());
  if (!muxers.empty()) {
    auto* ext = msg.mutable_extensions();
    for (const auto& m : muxers) ext->add_stream_muxers(m);
  }
  std::string out = msg.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<RemoteIdentity> verify_payload(BytesView payload, const DhKey& remote_static) {
  pb::noise::NoiseHandshakePayload msg;
  if (payload.size() > INT_MAX || !msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return fail("noise: invalid handshake payload");
  }
  if (!msg.has_identity_key() || !msg.has_identity_sig()) return fail("noise: handshake payload without identity");
  auto key = PublicKey::unmarshal(view_of(msg.identity_key()));
  if (!key) return fail(Error::wrap("noise: identity key: " + key.error().message(), key.error()));
  if (!key->verify(static_key_signed_data(remote_static), view_of(msg.identity_sig()))) {
    return fail("noise: identity signature over the static key is invalid");
  }
  RemoteIdentity out{std::move(*key), {}, {}};
  out.peer = PeerId::from_public_key(out.key);
  if (msg.has_extensions()) {
    const auto& muxers = msg.extensions().stream_muxers();
    out.muxers.assign(muxers.begin(), muxers.end());
  }
  return out;
}

}  // namespace kb::p2p::noise
