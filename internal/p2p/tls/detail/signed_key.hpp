// The value of the libp2p public key extension, in DER:
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
#pragma once

#include <string_view>

#include "internal/p2p/stream.hpp"

namespace kb::p2p::tls {

inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
// What the host key signs, followed by the certificate's SubjectPublicKeyInfo.
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

struct SignedKey {
  Bytes public_key;  // the host key in the libp2p protobuf encoding
  Bytes signature;
};

Bytes encode_signed_key(const SignedKey& key);
// Strict DER: definite minimal lengths, exactly the two fields, nothing after them.
Result<SignedKey> decode_signed_key(BytesView der);

}  // namespace kb::p2p::tls
