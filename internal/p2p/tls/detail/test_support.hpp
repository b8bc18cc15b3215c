// Helpers for the tests of this folder: certificates made to order, and running
// coroutines to completion.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "internal/p2p/tls/certificate.hpp"
#include "internal/p2p/tls/detail/signed_key.hpp"
#include "internal/p2p/tls/detail/x509.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::tls::testing {

inline PrivateKey identity(uint8_t seed) { return PrivateKey::from_seed(Bytes(32, seed)).value(); }

// How to make a certificate; the defaults give a good one for `host`.
struct Recipe {
  explicit Recipe(const PrivateKey& host) : host(&host) {}

  const PrivateKey* host;               // signs the extension
  const PrivateKey* claimed = nullptr;  // whose key the extension names (default: host)
  bool sign_other_key = false;          // the host signs some other certificate key
  bool foreign_self_signature = false;  // the certificate is signed by another key
  bool with_extension = true;
  bool critical = true;
  std::optional<Bytes> extension_value;                     // replaces the SignedKey
  std::vector<Extension> extra;                             // after the libp2p extension
  std::chrono::seconds not_before{-3600}, not_after{3600};  // from now
};

inline Libp2pCertificate make(const Recipe& r) {
  EvpKey key = generate_p256_key().value();
  EvpKey other = generate_p256_key().value();
  CertFields f;
  f.subject_key = key.get();
  f.signer_key = r.foreign_self_signature ? other.get() : key.get();
  auto now = std::chrono::system_clock::now();
  f.not_before = now + r.not_before;
  f.not_after = now + r.not_after;
  if (r.with_extension) {
    Extension ext = libp2p_extension(*r.host, r.sign_other_key ? other.get() : key.get()).value();
    if (r.claimed) {
      SignedKey sk = decode_signed_key(ext.value).value();
      sk.public_key = r.claimed->public_key().marshal();
      ext.value = encode_signed_key(sk);
    }
    if (r.extension_value) ext.value = *r.extension_value;
    ext.critical = r.critical;
    f.extensions.push_back(std::move(ext));
  }
  f.extensions.insert(f.extensions.end(), r.extra.begin(), r.extra.end());
  return {build_certificate(f).value(), pkcs8_der(key.get()).value()};
}

// Starts `f` on `io`; an exception escaping it is rethrown from io.run().
inline void spawn(asio::io_context& io, std::function<Task<void>()> f) {
  asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace kb::p2p::tls::testing
