#include "internal/p2p/noise/detail/cipher_state.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

namespace kb::p2p::noise {

namespace {

// The largest nonce is reserved: a counter that reached it is used up.
constexpr uint64_t kMaxNonce = std::numeric_limits<uint64_t>::max();

// 32 bits of zeros, then the counter little-endian.
std::array<uint8_t, 12> nonce_bytes(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return iv;
}

bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in) {
  if (in.empty()) return true;
  int len = 0;
  return EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1;
}

}  // namespace

void CipherState::CtxFree::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

CipherState::CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;
CipherState::~CipherState() = default;

void CipherState::initialize_key(std::span<const uint8_t, kKeyLen> key) {
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1) != 1) {
    // Only an out-of-memory condition gets here; nothing sensible can go on.
    std::abort();
  }
  n_ = 0;
}

CipherState CipherState::copy() const {
  CipherState c;
  c.n_ = n_;
  if (!ctx_) return c;
  c.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!c.ctx_ || EVP_CIPHER_CTX_copy(c.ctx_.get(), ctx_.get()) != 1) std::abort();  // out of memory only
  return c;
}

Result<size_t> CipherState::encrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                            std::span<uint8_t> out) {
  if (!ctx_) {
    if (out.size() < plaintext.size()) return fail("noise: output buffer too small");
    if (!plaintext.empty() && out.data() != plaintext.data()) {
      std::memmove(out.data(), plaintext.data(), plaintext.size());
    }
    return plaintext.size();
  }
  if (n_ == kMaxNonce) return fail("noise: nonce exhausted");
  if (plaintext.size() > INT_MAX - kTagLen || ad.size() > INT_MAX) return fail("noise: message too large");
  if (out.size() < plaintext.size() + kTagLen) return fail("noise: output buffer too small");
  auto iv = nonce_bytes(n_);
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), 1) != 1 || !update(ctx, nullptr, ad) ||
      !update(ctx, out.data(), plaintext) || EVP_CipherFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plaintext.size()) != 1) {
    return fail("noise: encryption failed");
  }
  ++n_;
  return plaintext.size() + kTagLen;
}

Result<size_t> CipherState::decrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                            std::span<uint8_t> out) {
  if (!ctx_) {
    if (out.size() < ciphertext.size()) return fail("noise: output buffer too small");
    if (!ciphertext.empty() && out.data() != ciphertext.data()) {
      std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    }
    return ciphertext.size();
  }
  if (n_ == kMaxNonce) return fail("noise: nonce exhausted");
  if (ciphertext.size() < kTagLen) return fail("noise: ciphertext shorter than its tag");
  if (ciphertext.size() > INT_MAX || ad.size() > INT_MAX) return fail("noise: message too large");
  size_t plain_len = ciphertext.size() - kTagLen;
  if (out.size() < plain_len) return fail("noise: output buffer too small");
  // OpenSSL only reads the expected tag; it takes it through a non-const pointer.
  void* tag = const_cast<uint8_t*>(ciphertext.data() + plain_len);
  auto iv = nonce_bytes(n_);
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1 || !update(ctx, nullptr, ad) ||
      !update(ctx, out.data(), ciphertext.first(plain_len)) ||
      EVP_CipherFinal_ex(ctx, out.data() + plain_len, &len) != 1) {
    return fail("noise: message authentication failed");
  }
  ++n_;
  return plain_len;
}

}  // namespace kb::p2p::noise
