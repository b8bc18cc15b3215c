// Owning handles for the OpenSSL objects this folder uses, and error texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal/util/error.hpp"

namespace kb::p2p::tls {

template <class T, void (*F)(T*)>
struct OpensslFree {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, F>>;

using X509Ptr = OpensslPtr<X509, X509_free>;
using X509ExtensionPtr = OpensslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using Asn1ObjectPtr = OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1OctetStringPtr = OpensslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using BnPtr = OpensslPtr<BIGNUM, BN_free>;
using Pkcs8Ptr = OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// OpenSSL keeps failures in a per-thread queue; leave it empty so that other users of the
// library on this thread never see our errors as theirs.
struct ClearOpensslErrors {
  ~ClearOpensslErrors() { ERR_clear_error(); }
};

// `what`, and the reason OpenSSL gives when it has one.
inline Error openssl_error(std::string_view what) {
  unsigned long e = ERR_peek_last_error();
  std::string text(what);
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason) text += std::string(": ") + reason;
  }
  return Error(std::move(text));
}

}  // namespace kb::p2p::tls
