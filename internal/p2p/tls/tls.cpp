#include "internal/p2p/tls/tls.hpp"

#include "internal/p2p/tls/certificate.hpp"
#include "internal/p2p/tls/detail/channel.hpp"

namespace kb::p2p {

namespace {

// Our muxers best first, then "libp2p" for "agree on the muxer afterwards".
std::vector<std::string> alpn_protocols(const TlsOptions& opts) {
  std::vector<std::string> out = opts.muxers;
  out.emplace_back(kTlsAlpn);
  return out;
}

Task<Result<SecureConn>> secure(std::shared_ptr<Stream> raw, const PrivateKey& identity, tls::Role role,
                                PeerId expected, const TlsOptions& opts) {
  // A fresh certificate key for every connection: nothing links two connections but
  // the host key itself.
  auto cert = make_certificate(identity);
  if (!cert) {
    raw->reset();
    co_return fail(cert.error());
  }
  tls::ChannelConfig cfg{role, std::move(*cert), alpn_protocols(opts), std::move(expected)};
  co_return co_await tls::secure_channel(std::move(raw), std::move(cfg));
}

}  // namespace

Task<Result<SecureConn>> tls_secure_outbound(std::shared_ptr<Stream> raw, const PrivateKey& identity,
                                             const PeerId& expected, const TlsOptions& opts) {
  return secure(std::move(raw), identity, tls::Role::Client, expected, opts);
}

Task<Result<SecureConn>> tls_secure_inbound(std::shared_ptr<Stream> raw, const PrivateKey& identity,
                                            const TlsOptions& opts) {
  return secure(std::move(raw), identity, tls::Role::Server, PeerId(), opts);
}

}  // namespace kb::p2p
