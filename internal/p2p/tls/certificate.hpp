// The certificate that carries a libp2p identity into a TLS 1.3 handshake (TCP and QUIC):
// a self-signed X.509 certificate whose key is unrelated to the host key, with the host
// key and its signature over the certificate key in the extension 1.3.6.1.4.1.53594.1.1.
#pragma once

#include <span>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

struct Libp2pCertificate {
  Bytes cert_der;  // the X.509 certificate, DER
  Bytes key_der;   // its private key (ECDSA P-256), unencrypted PKCS#8 DER
};

// A fresh certificate key and a certificate for it that `identity` vouches for.
Result<Libp2pCertificate> make_certificate(const PrivateKey& identity);

// Checks the chain a peer presented: exactly one certificate, valid now, self-signed,
// carrying the libp2p extension whose signature by the host key covers the certificate's
// SubjectPublicKeyInfo, and no critical extension we do not know. Gives the host key.
Result<PublicKey> verify_certificate_chain(std::span<const Bytes> der_chain);

}  // namespace kb::p2p
