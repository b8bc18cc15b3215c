#include "internal/p2p/tls/certificate.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <optional>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/p2p/tls/detail/openssl.hpp"
#include "internal/p2p/tls/detail/signed_key.hpp"
#include "internal/p2p/tls/detail/x509.hpp"

namespace kb::p2p {

namespace {

using namespace std::chrono_literals;
using tls::kExtensionOid;

// Room for a peer's clock running behind ours.
constexpr auto kBackdate = 1h;
constexpr auto kLifetime = std::chrono::years(100);

// Standard extensions whose meaning we know; a peer may mark them critical. Everything
// else that is critical, we refuse.
constexpr std::array kKnownExtensions = {
    NID_basic_constraints,        NID_key_usage,       NID_ext_key_usage, NID_subject_key_identifier,
    NID_authority_key_identifier, NID_subject_alt_name};

bool known_extension(int nid) {
  for (int k : kKnownExtensions) {
    if (k == nid) return true;
  }
  return false;
}

Result<tls::X509Ptr> parse_certificate(const Bytes& der) {
  if (der.empty() || der.size() > INT_MAX) return fail("tls: empty or oversized certificate");
  const unsigned char* p = der.data();
  tls::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return fail(tls::openssl_error("tls: parse certificate"));
  if (p != der.data() + der.size()) return fail("tls: bytes after the certificate");
  return x;
}

Result<void> check_form(X509* x) {
  if (X509_get_version(x) != X509_VERSION_3) return fail("tls: certificate is not version 3");
  const ASN1_BIT_STRING *issuer_uid = nullptr, *subject_uid = nullptr;
  X509_get0_uids(x, &issuer_uid, &subject_uid);
  if (issuer_uid || subject_uid) return fail("tls: certificate carries unique ids");
  return {};
}

Result<void> check_validity(X509* x) {
  // -1: the time is before now; 1: after now; 0: unreadable.
  int from = X509_cmp_current_time(X509_get0_notBefore(x));
  int until = X509_cmp_current_time(X509_get0_notAfter(x));
  if (from == 0 || until == 0) return fail("tls: certificate validity unreadable");
  if (from > 0) return fail("tls: certificate not yet valid");
  if (until < 0) return fail("tls: certificate expired");
  return {};
}

// The contents of the libp2p extension, after checking every extension.
Result<BytesView> find_libp2p_extension(X509* x) {
  tls::Asn1ObjectPtr libp2p(OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1));
  if (!libp2p) return fail(tls::openssl_error("tls: extension id"));
  std::optional<BytesView> found;
  for (int i = 0, n = X509_get_ext_count(x); i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    const ASN1_OBJECT* oid = X509_EXTENSION_get_object(ext);
    if (OBJ_cmp(oid, libp2p.get()) == 0) {
      if (found) return fail("tls: libp2p extension appears twice");
      const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
      found = BytesView(ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v)));
      continue;
    }
    if (X509_EXTENSION_get_critical(ext) && !known_extension(OBJ_obj2nid(oid))) {
      return fail("tls: certificate has an unknown critical extension");
    }
  }
  if (!found) return fail("tls: certificate lacks the libp2p extension");
  // The certificate key signs the handshake, so a key usage must allow signatures.
  if ((X509_get_extension_flags(x) & EXFLAG_INVALID) != 0) return fail("tls: certificate extensions invalid");
  uint32_t usage = X509_get_key_usage(x);
  if (usage != UINT32_MAX && (usage & KU_DIGITAL_SIGNATURE) == 0) {
    return fail("tls: certificate key usage forbids signatures");
  }
  return *found;
}

Result<Bytes> certificate_spki(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &out);
  if (n <= 0) return fail(tls::openssl_error("tls: certificate public key"));
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Result<PublicKey> host_key(X509* x, BytesView extension) {
  auto signed_key = tls::decode_signed_key(extension);
  if (!signed_key) return fail(signed_key.error());
  auto key = PublicKey::unmarshal(signed_key->public_key);
  if (!key) return fail(Error::wrap("tls: libp2p extension: " + key.error().message(), key.error()));
  auto spki = certificate_spki(x);
  if (!spki) return fail(spki.error());
  Bytes message(tls::kSignaturePrefix.begin(), tls::kSignaturePrefix.end());
  message.insert(message.end(), spki->begin(), spki->end());
  if (!key->verify(message, signed_key->signature)) return fail("tls: libp2p extension signature invalid");
  return key;
}

}  // namespace

Result<Libp2pCertificate> make_certificate(const PrivateKey& identity) {
  tls::ClearOpensslErrors clear;
  auto key = tls::generate_p256_key();
  if (!key) return fail(key.error());
  auto ext = tls::libp2p_extension(identity, key->get());
  if (!ext) return fail(ext.error());
  auto now = std::chrono::system_clock::now();
  tls::CertFields fields{key->get(), key->get(), now - kBackdate, now + kLifetime, {std::move(*ext)}};
  auto cert = tls::build_certificate(fields);
  if (!cert) return fail(cert.error());
  auto pkcs8 = tls::pkcs8_der(key->get());
  if (!pkcs8) return fail(pkcs8.error());
  return Libp2pCertificate{std::move(*cert), std::move(*pkcs8)};
}

Result<PublicKey> verify_certificate_chain(std::span<const Bytes> der_chain) {
  tls::ClearOpensslErrors clear;
  if (der_chain.size() != 1) return fail("tls: want exactly one certificate");
  auto x = parse_certificate(der_chain[0]);
  if (!x) return fail(x.error());
  if (auto r = check_form(x->get()); !r) return fail(r.error());
  if (auto r = check_validity(x->get()); !r) return fail(r.error());
  EVP_PKEY* cert_key = X509_get0_pubkey(x->get());
  if (!cert_key || X509_verify(x->get(), cert_key) != 1) return fail("tls: certificate self-signature invalid");
  auto extension = find_libp2p_extension(x->get());
  if (!extension) return fail(extension.error());
  return host_key(x->get(), *extension);
}

}  // namespace kb::p2p
