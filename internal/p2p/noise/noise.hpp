// The Noise secure channel (XX, 25519, ChaChaPoly, SHA256) with the libp2p handshake
// payload: each side proves its peer id, and the channel that follows is encrypted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

inline constexpr std::string_view kNoiseProtocol = "/noise";

struct NoiseOptions {
  std::vector<std::string> muxers;  // our stream_muxers extension, e.g. {"/yamux/1.0.0"}
};

struct SecureConn {
  std::shared_ptr<Stream> stream;  // the encrypted transport channel
  PeerId remote_peer;
  PublicKey remote_key;
  std::vector<std::string> remote_muxers;  // the peer's stream_muxers extension (may be empty)
};

// The handshake has no deadline of its own: the caller races it against one. On any
// failure the raw stream is reset.
//
// Initiator (we dialled). `expected` may be empty (unknown peer). When the proven peer id
// differs, the error is ErrPeerIdMismatch.
Task<Result<SecureConn>> noise_secure_outbound(std::shared_ptr<Stream> raw, const PrivateKey& identity,
                                               const PeerId& expected, const NoiseOptions& opts);
// Responder (the peer dialled us).
Task<Result<SecureConn>> noise_secure_inbound(std::shared_ptr<Stream> raw, const PrivateKey& identity,
                                              const NoiseOptions& opts);

}  // namespace kb::p2p
