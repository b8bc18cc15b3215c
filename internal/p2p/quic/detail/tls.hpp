// TLS 1.3 for QUIC on GnuTLS: the libp2p certificate, mutual authentication, ALPN.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/tls/certificate.hpp"

namespace kb::p2p::quic {

// The connection a session belongs to, as the TLS callbacks see it.
class TlsPeer {
 public:
  virtual ngtcp2_conn* quic_conn() = 0;
  // Checks the certificate chain the peer presented: 0 to go on, anything else aborts
  // the handshake.
  virtual int check_peer(gnutls_session_t session) = 0;

 protected:
  ~TlsPeer() = default;
};

// ngtcp2's handle on a connection, leading to `peer`.
ngtcp2_crypto_conn_ref make_conn_ref(TlsPeer* peer);

// The credentials every session of one transport shares: a certificate for our identity.
class TlsContext {
 public:
  // `cert` empty: a fresh certificate for `identity`.
  static Result<std::shared_ptr<TlsContext>> create(const PrivateKey& identity, std::string alpn,
                                                    const std::optional<Libp2pCertificate>& cert = std::nullopt);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session for one QUIC connection, wired to ngtcp2; `ref` (from make_conn_ref) must
  // outlive it.
  Result<gnutls_session_t> new_session(bool server, ngtcp2_crypto_conn_ref* ref) const;
  const std::string& alpn() const { return alpn_; }

 private:
  TlsContext(gnutls_certificate_credentials_t cred, std::string alpn) : cred_(cred), alpn_(std::move(alpn)) {}
  gnutls_certificate_credentials_t cred_;
  std::string alpn_;
};

// The certificates the peer presented, DER.
std::vector<Bytes> peer_certificates(gnutls_session_t session);
// Whether the handshake agreed on `alpn`.
bool alpn_agreed(gnutls_session_t session, const std::string& alpn);

}  // namespace kb::p2p::quic
