#include "internal/p2p/tls/detail/x509.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/p2p/tls/detail/openssl.hpp"
#include "internal/p2p/tls/detail/signed_key.hpp"

namespace kb::p2p::tls {

namespace {

constexpr int kSerialBytes = 16;

Result<void> set_serial(X509* x) {
  unsigned char raw[kSerialBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail(openssl_error("tls: random serial"));
  raw[0] &= 0x7f;  // positive
  raw[0] |= 0x01;  // and never zero
  BnPtr bn(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return fail(openssl_error("tls: serial"));
  return {};
}

Result<void> set_name(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  static constexpr unsigned char kOrganisation[] = "libp2p";
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, kOrganisation, -1, -1, 0) ||
      !X509_set_issuer_name(x, name)) {
    return fail(openssl_error("tls: certificate name"));
  }
  return {};
}

Result<void> set_validity(X509* x, const CertFields& f) {
  auto secs = [](std::chrono::system_clock::time_point t) { return std::chrono::system_clock::to_time_t(t); };
  if (!ASN1_TIME_set(X509_getm_notBefore(x), secs(f.not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), secs(f.not_after))) {
    return fail(openssl_error("tls: certificate validity"));
  }
  return {};
}

Result<void> add_extension(X509* x, const Extension& e) {
  Asn1ObjectPtr oid(OBJ_txt2obj(e.oid.c_str(), 1));
  Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
  if (!oid || !value || !ASN1_OCTET_STRING_set(value.get(), e.value.data(), static_cast<int>(e.value.size()))) {
    return fail(openssl_error("tls: extension"));
  }
  X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), e.critical ? 1 : 0, value.get()));
  if (!ext || !X509_add_ext(x, ext.get(), -1)) return fail(openssl_error("tls: extension"));
  return {};
}

}  // namespace

Result<EvpKey> generate_p256_key() {
  EvpKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(openssl_error("tls: certificate key"));
  return key;
}

Result<Bytes> spki_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return fail(openssl_error("tls: encode public key"));
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Result<Bytes> pkcs8_der(EVP_PKEY* key) {
  Pkcs8Ptr p8(EVP_PKEY2PKCS8(key));
  unsigned char* out = nullptr;
  int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) : 0;
  if (n <= 0) return fail(openssl_error("tls: encode private key"));
  Bytes der(out, out + n);
  OPENSSL_clear_free(out, n);
  return der;
}

Result<Extension> libp2p_extension(const PrivateKey& identity, EVP_PKEY* cert_key) {
  auto spki = spki_der(cert_key);
  if (!spki) return fail(spki.error());
  Bytes message(kSignaturePrefix.begin(), kSignaturePrefix.end());
  message.insert(message.end(), spki->begin(), spki->end());
  Bytes signature = identity.sign(message);
  if (signature.empty()) return fail("tls: identity key cannot sign");
  return Extension{std::string(kExtensionOid), true,
                   encode_signed_key({identity.public_key().marshal(), std::move(signature)})};
}

Result<Bytes> build_certificate(const CertFields& f) {
  ClearOpensslErrors clear;
  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3) || !X509_set_pubkey(x.get(), f.subject_key)) {
    return fail(openssl_error("tls: new certificate"));
  }
  if (auto r = set_serial(x.get()); !r) return fail(r.error());
  if (auto r = set_name(x.get()); !r) return fail(r.error());
  if (auto r = set_validity(x.get(), f); !r) return fail(r.error());
  for (const auto& e : f.extensions) {
    if (auto r = add_extension(x.get(), e); !r) return fail(r.error());
  }
  if (X509_sign(x.get(), f.signer_key, EVP_sha256()) <= 0) return fail(openssl_error("tls: sign certificate"));
  unsigned char* out = nullptr;
  int n = i2d_X509(x.get(), &out);
  if (n <= 0) return fail(openssl_error("tls: encode certificate"));
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace kb::p2p::tls
