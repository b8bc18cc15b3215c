// Building X.509 certificates with OpenSSL: the libp2p certificate, and in tests its
// damaged variants.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::tls {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

struct Extension {
  std::string oid;  // dotted text
  bool critical = false;
  Bytes value;  // the DER inside the extension's OCTET STRING
};

struct CertFields {
  EVP_PKEY* subject_key = nullptr;  // the key the certificate is for
  EVP_PKEY* signer_key = nullptr;   // signs it: the subject key when self-signed
  std::chrono::system_clock::time_point not_before, not_after;
  std::vector<Extension> extensions;
};

Result<EvpKey> generate_p256_key();
Result<Bytes> spki_der(EVP_PKEY* key);
Result<Bytes> pkcs8_der(EVP_PKEY* key);
// The libp2p extension by which `identity` vouches for `cert_key`.
Result<Extension> libp2p_extension(const PrivateKey& identity, EVP_PKEY* cert_key);
// A version 3 certificate with a random serial, signed with SHA-256.
Result<Bytes> build_certificate(const CertFields& fields);

}  // namespace kb::p2p::tls
