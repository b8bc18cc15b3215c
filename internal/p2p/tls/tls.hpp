// The libp2p TLS 1.3 secure channel: each side presents a self-signed certificate that
// carries its host key (certificate.hpp), both sides are authenticated, and the muxer is
// agreed inside the handshake through ALPN.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/noise/noise.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

inline constexpr std::string_view kTlsProtocol = "/tls/1.0.0";
// The ALPN entry that stands for "no muxer agreed here": negotiate it afterwards.
inline constexpr std::string_view kTlsAlpn = "libp2p";

struct TlsOptions {
  std::vector<std::string> muxers;  // offered through ALPN in this order, e.g. {"/yamux/1.0.0"}
};

// The handshake has no deadline of its own: the caller races it against one. On any
// failure the raw stream is reset. The result's remote_muxers holds the muxer agreed
// through ALPN, or nothing when the peers agreed on "libp2p" only.
//
// Client (we dialled). `expected` may be empty (unknown peer). When the proven peer id
// differs, the error is ErrPeerIdMismatch.
Task<Result<SecureConn>> tls_secure_outbound(std::shared_ptr<Stream> raw, const PrivateKey& identity,
                                             const PeerId& expected, const TlsOptions& opts);
// Server (the peer dialled us); the client must present its certificate.
Task<Result<SecureConn>> tls_secure_inbound(std::shared_ptr<Stream> raw, const PrivateKey& identity,
                                            const TlsOptions& opts);

}  // namespace kb::p2p
