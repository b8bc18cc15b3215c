#include "internal/p2p/keys/detail/evp.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace kb::p2p::detail {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL keeps failures in a per-thread queue; leave it empty so that other users of the
// library on this thread (TLS, Noise) never see our errors as theirs.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// A span may have a null data pointer when empty; OpenSSL wants a real one.
const unsigned char* ptr(BytesView v) {
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: %s failed in the crypto library\n", what);
  std::abort();
}

// (n - 1) / 2 for the order n of secp256k1: the largest S a canonical signature has.
constexpr unsigned char kSecp256k1HalfOrder[32] = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0xff, 0xff, 0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4,
                                                   0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

bool public_check(EVP_PKEY* key) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

Result<EvpKey> load_ed25519(BytesView data) {
  if (data.size() != kEd25519KeySize) return fail("ed25519 public key must be 32 bytes");
  EvpKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
  if (!key) return fail("invalid ed25519 public key");
  return key;
}

// A DER SubjectPublicKeyInfo that fills the whole of `data`.
Result<EvpKey> load_pkix(BytesView data, std::string_view what) {
  if (data.empty() || data.size() > LONG_MAX) return fail(std::string(what) + ": empty or oversized key");
  const unsigned char* p = data.data();
  EvpKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size())));
  if (!key) return fail(std::string(what) + ": invalid DER public key");
  if (p != data.data() + data.size()) return fail(std::string(what) + ": trailing bytes after the key");
  return key;
}

Result<EvpKey> load_rsa(BytesView data) {
  auto key = load_pkix(data, "rsa public key");
  if (!key) return key;
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return fail("rsa public key: not an RSA key");
  int bits = EVP_PKEY_get_bits(key->get());
  if (bits < kRsaMinBits) return fail("rsa public key: fewer than 2048 bits");
  if (bits > kRsaMaxBits) return fail("rsa public key: more than 8192 bits");
  return key;
}

Result<EvpKey> load_ecdsa(BytesView data) {
  auto key = load_pkix(data, "ecdsa public key");
  if (!key) return key;
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) return fail("ecdsa public key: not an EC key");
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key->get(), group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != SN_X9_62_prime256v1) {
    return fail("ecdsa public key: curve is not P-256");
  }
  if (!public_check(key->get())) return fail("ecdsa public key: invalid point");
  return key;
}

Result<EvpKey> load_secp256k1(BytesView data) {
  if (data.size() != kSecp256k1KeySize || (data[0] != 0x02 && data[0] != 0x03)) {
    return fail("secp256k1 public key must be a 33-byte compressed point");
  }
  char group[] = "secp256k1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(data.data()), data.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return fail("secp256k1 public key: point is not on the curve");
  }
  EvpKey key(raw);
  if (!public_check(key.get())) return fail("secp256k1 public key: invalid point");
  return key;
}

// Bitcoin's rule: a signature whose S lies in the upper half of the group order is the
// malleated twin of a valid one and is refused.
bool secp256k1_low_s(BytesView signature) {
  if (signature.empty() || signature.size() > LONG_MAX) return false;
  const unsigned char* p = signature.data();
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
  if (!sig || p != signature.data() + signature.size()) return false;
  std::unique_ptr<BIGNUM, BnFree> half(BN_bin2bn(kSecp256k1HalfOrder, sizeof kSecp256k1HalfOrder, nullptr));
  return half && BN_cmp(ECDSA_SIG_get0_s(sig.get()), half.get()) <= 0;
}

}  // namespace

Result<EvpKey> load_public_key(KeyType type, BytesView data) {
  ClearErrors clear;
  switch (type) {
    case KeyType::Ed25519:
      return load_ed25519(data);
    case KeyType::RSA:
      return load_rsa(data);
    case KeyType::Secp256k1:
      return load_secp256k1(data);
    case KeyType::ECDSA:
      return load_ecdsa(data);
  }
  return fail("unsupported key type");
}

bool verify_signature(KeyType type, EVP_PKEY* key, BytesView message, BytesView signature) {
  ClearErrors clear;
  if (!key || signature.empty()) return false;
  if (type == KeyType::Ed25519 && signature.size() != kEd25519SignatureSize) return false;
  if (type == KeyType::Secp256k1 && !secp256k1_low_s(signature)) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* md = type == KeyType::Ed25519 ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
}

Result<EvpKey> ed25519_from_seed(BytesView seed) {
  ClearErrors clear;
  if (seed.size() != kEd25519KeySize) return fail("ed25519 seed must be 32 bytes");
  EvpKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("invalid ed25519 seed");
  return key;
}

Bytes ed25519_public_bytes(EVP_PKEY* key) {
  Bytes out(kEd25519KeySize);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
    crypto_failure("ed25519 public key derivation");
  }
  return out;
}

Bytes ed25519_sign(EVP_PKEY* key, BytesView message) {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 || len != sig.size()) {
    crypto_failure("ed25519 signing");
  }
  return sig;
}

}  // namespace kb::p2p::detail
