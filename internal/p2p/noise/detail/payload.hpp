// The libp2p handshake payload: the identity key, its signature over the Noise static
// key, and the extensions (our stream muxers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/noise/detail/dh25519.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::noise {

// What the identity key signs: this prefix followed by the Noise static public key.
inline constexpr std::string_view kStaticKeyPrefix = "noise-libp2p-static-key:";

// The peer a verified payload proved.
struct RemoteIdentity {
  PublicKey key;
  PeerId peer;
  std::vector<std::string> muxers;
};

Bytes static_key_signed_data(const DhKey& static_public);
// Our payload. The extensions are left out when `muxers` is empty.
Bytes encode_payload(const PrivateKey& identity, const DhKey& static_public, const std::vector<std::string>& muxers);
// Decodes the peer's payload and checks its signature over the peer's static key.
Result<RemoteIdentity> verify_payload(BytesView payload, const DhKey& remote_static);

}  // namespace kb::p2p::noise
