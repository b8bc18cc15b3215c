#include "internal/p2p/host/upgrade.hpp"

#include <algorithm>

#include "internal/p2p/multistream/multistream.hpp"
#include "internal/p2p/noise/noise.hpp"
#include "internal/p2p/tls/tls.hpp"

namespace kb::p2p {

namespace {

const std::vector<std::string>& muxer_protocols() {
  static const std::vector<std::string> list{std::string(kYamuxProtocol)};
  return list;
}

// Early muxer negotiation: when both handshake payloads list muxers, the first of the
// initiator's list that the responder also lists is taken without multistream. Without a
// common muxer, or when one side lists none, multistream chooses over the secured channel.
std::string early_muxer(const std::vector<std::string>& initiator, const std::vector<std::string>& responder) {
  for (const auto& m : initiator) {
    if (std::find(responder.begin(), responder.end(), m) != responder.end()) return m;
  }
  return {};
}

NoiseOptions noise_options() { return NoiseOptions{muxer_protocols()}; }
TlsOptions tls_options() { return TlsOptions{muxer_protocols()}; }

// The muxer chosen inside the handshake, if any. TLS agrees on it through ALPN, so its
// answer is final; Noise lists each side's muxers and the initiator's order decides.
std::string inline_muxer(const std::string& security, const SecureConn& sc, bool initiator) {
  if (security == kTlsProtocol) return sc.remote_muxers.empty() ? std::string() : sc.remote_muxers.front();
  return initiator ? early_muxer(muxer_protocols(), sc.remote_muxers)
                   : early_muxer(sc.remote_muxers, muxer_protocols());
}

Task<Result<SecureConn>> secure(std::shared_ptr<Stream> raw, const std::string& security, const UpgradeOptions& opts,
                                const PeerId* expected) {
  if (security == kTlsProtocol) {
    if (expected) co_return co_await tls_secure_outbound(raw, *opts.identity, *expected, tls_options());
    co_return co_await tls_secure_inbound(raw, *opts.identity, tls_options());
  }
  if (expected) co_return co_await noise_secure_outbound(raw, *opts.identity, *expected, noise_options());
  co_return co_await noise_secure_inbound(raw, *opts.identity, noise_options());
}

Task<Result<Upgraded>> finish(SecureConn sc, std::string security, std::string muxer, const UpgradeOptions& opts,
                              bool initiator, Executor strand) {
  Upgraded up;
  up.peer = sc.remote_peer;
  up.remote_key = sc.remote_key;
  up.security = std::move(security);
  up.muxer = std::move(muxer);
  up.mux = YamuxSession::start(strand, sc.stream, initiator, opts.yamux);
  co_return up;
}

}  // namespace

std::vector<std::string> default_security_protocols() {
  return {std::string(kNoiseProtocol), std::string(kTlsProtocol)};
}

Task<Result<Upgraded>> upgrade_outbound(std::shared_ptr<Stream> raw, const UpgradeOptions& opts, const PeerId& expected,
                                        Executor strand) {
  auto security = co_await ms_select(*raw, opts.security);
  if (!security)
    co_return std::unexpected(Error::wrap("negotiate security: " + security.error().message(), security.error()));
  auto sc = co_await secure(raw, *security, opts, &expected);
  if (!sc) co_return std::unexpected(sc.error());
  std::string muxer = inline_muxer(*security, *sc, true);
  if (muxer.empty()) {
    auto chosen = co_await ms_select(*sc->stream, muxer_protocols());
    if (!chosen) co_return std::unexpected(Error::wrap("negotiate muxer: " + chosen.error().message(), chosen.error()));
    muxer = *chosen;
  }
  co_return co_await finish(std::move(*sc), *security, muxer, opts, true, strand);
}

Task<Result<Upgraded>> upgrade_inbound(std::shared_ptr<Stream> raw, const UpgradeOptions& opts, Executor strand) {
  auto security = co_await ms_handle(*raw, opts.security);
  if (!security)
    co_return std::unexpected(Error::wrap("negotiate security: " + security.error().message(), security.error()));
  auto sc = co_await secure(raw, *security, opts, nullptr);
  if (!sc) co_return std::unexpected(sc.error());
  std::string muxer = inline_muxer(*security, *sc, false);
  if (muxer.empty()) {
    auto chosen = co_await ms_handle(*sc->stream, muxer_protocols());
    if (!chosen) co_return std::unexpected(Error::wrap("negotiate muxer: " + chosen.error().message(), chosen.error()));
    muxer = *chosen;
  }
  co_return co_await finish(std::move(*sc), *security, muxer, opts, false, strand);
}

}  // namespace kb::p2p
