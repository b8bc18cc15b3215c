#include "internal/p2p/quic/detail/tls.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "internal/p2p/tls/certificate.hpp"

namespace kb::p2p::quic {

namespace {

// TLS 1.3 only, with the cipher suites QUIC defines; no middlebox compatibility records.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

Error gnutls_error(std::string_view what, int rv) {
  return Error(fmt::format("quic tls: {}: {}", what, gnutls_strerror(rv)));
}

TlsPeer* peer_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref == nullptr ? nullptr : static_cast<TlsPeer*>(ref->user_data);
}

// Runs when the peer's Certificate message arrives, in place of PKI validation.
int verify_peer(gnutls_session_t session) {
  TlsPeer* peer = peer_of(session);
  if (peer == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  return peer->check_peer(session) == 0 ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsPeer*>(ref->user_data)->quic_conn(); }

gnutls_datum_t datum(const Bytes& b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

}  // namespace

ngtcp2_crypto_conn_ref make_conn_ref(TlsPeer* peer) { return ngtcp2_crypto_conn_ref{get_conn, peer}; }

Result<std::shared_ptr<TlsContext>> TlsContext::create(const PrivateKey& identity, std::string alpn,
                                                       const std::optional<Libp2pCertificate>& given) {
  auto cert = given ? Result<Libp2pCertificate>(*given) : make_certificate(identity);
  if (!cert) return fail(Error::wrap("quic tls: certificate", cert.error()));
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) return fail(gnutls_error("credentials", rv));
  std::shared_ptr<TlsContext> ctx(new TlsContext(cred, std::move(alpn)));
  auto c = datum(cert->cert_der);
  auto k = datum(cert->key_der);
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
      rv < 0) {
    return fail(gnutls_error("load certificate", rv));
  }
  gnutls_certificate_set_verify_function(cred, verify_peer);
  return ctx;
}

TlsContext::~TlsContext() { gnutls_certificate_free_credentials(cred_); }

Result<gnutls_session_t> TlsContext::new_session(bool server, ngtcp2_crypto_conn_ref* ref) const {
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  gnutls_session_t s = nullptr;
  if (int rv = gnutls_init(&s, flags); rv < 0) return fail(gnutls_error("init", rv));
  auto give_up = [&](std::string_view what, int rv) {
    gnutls_deinit(s);
    return fail(gnutls_error(what, rv));
  };
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv < 0) return give_up("priority", rv);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_); rv < 0) return give_up("credentials", rv);
  // The server insists on the client's certificate: both sides prove their peer id.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                       static_cast<unsigned>(alpn_.size())};
  if (int rv = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY); rv < 0) return give_up("alpn", rv);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return give_up("configure", GNUTLS_E_INTERNAL_ERROR);
  gnutls_session_set_ptr(s, ref);
  // No server name: peers are named by their peer id, and libp2p keeps SNI unset.
  return s;
}

std::vector<Bytes> peer_certificates(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
  std::vector<Bytes> out;
  for (unsigned i = 0; list != nullptr && i < n; ++i) out.emplace_back(list[i].data, list[i].data + list[i].size);
  return out;
}

bool alpn_agreed(gnutls_session_t session, const std::string& alpn) {
  gnutls_datum_t got{};
  if (gnutls_alpn_get_selected_protocol(session, &got) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(got.data), got.size) == alpn;
}

}  // namespace kb::p2p::quic
