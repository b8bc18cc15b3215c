#include "internal/p2p/noise/detail/dh25519.hpp"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kb::p2p::noise {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

KeyPair::~KeyPair() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

Result<KeyPair> generate_keypair() {
  DhKey priv;
  if (RAND_priv_bytes(priv.data(), static_cast<int>(priv.size())) != 1) return fail("noise: no random bytes for a key");
  auto kp = keypair_from_private(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  return kp;
}

Result<KeyPair> keypair_from_private(std::span<const uint8_t, kDhLen> private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return fail("noise: invalid X25519 private key");
  KeyPair kp;
  std::copy(private_key.begin(), private_key.end(), kp.private_key.begin());
  size_t len = kp.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.public_key.data(), &len) != 1 || len != kDhLen) {
    return fail("noise: cannot derive X25519 public key");
  }
  return kp;
}

Result<DhKey> dh(const KeyPair& local, std::span<const uint8_t, kDhLen> remote_public) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, local.private_key.data(), kDhLen));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), kDhLen));
  if (!priv || !peer) return fail("noise: invalid X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  DhKey out;
  size_t len = out.size();
  // OpenSSL refuses a shared secret of all zeros, which only a small-order public key gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kDhLen) {
    return fail("noise: X25519 key agreement failed");
  }
  return out;
}

}  // namespace kb::p2p::noise
