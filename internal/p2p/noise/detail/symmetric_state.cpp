#include "internal/p2p/noise/detail/symmetric_state.hpp"

#include <algorithm>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kb::p2p::noise {

namespace {

Hash sha256(BytesView a, BytesView b = {}) {
  Hash out;
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // out of memory
  return out;
}

Hash hmac_sha256(const Hash& key, BytesView data) {
  Hash out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len)) {
    std::abort();  // out of memory
  }
  return out;
}

// HKDF with the chaining key as salt and no info, two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, BytesView input_key_material) {
  Hash temp_key = hmac_sha256(chaining_key, input_key_material);
  uint8_t one = 0x01;
  Hash out1 = hmac_sha256(temp_key, BytesView(&one, 1));
  std::array<uint8_t, kHashLen + 1> buf;
  std::copy(out1.begin(), out1.end(), buf.begin());
  buf[kHashLen] = 0x02;
  Hash out2 = hmac_sha256(temp_key, buf);
  OPENSSL_cleanse(temp_key.data(), temp_key.size());
  OPENSSL_cleanse(buf.data(), buf.size());
  return {out1, out2};
}

}  // namespace

SymmetricState::SymmetricState(std::string_view protocol_name) {
  BytesView name(reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size());
  if (name.size() <= kHashLen) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = sha256(name);
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { OPENSSL_cleanse(ck_.data(), ck_.size()); }

void SymmetricState::mix_key(BytesView input_key_material) {
  auto [ck, temp_k] = hkdf2(ck_, input_key_material);
  ck_ = ck;
  cipher_.initialize_key(temp_k);
  OPENSSL_cleanse(ck.data(), ck.size());
  OPENSSL_cleanse(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(BytesView data) { h_ = sha256(h_, data); }

Result<void> SymmetricState::encrypt_and_hash(BytesView plaintext, Bytes& out) {
  size_t start = out.size();
  out.resize(start + plaintext.size() + (has_key() ? kTagLen : 0));
  auto n = cipher_.encrypt_with_ad(h_, plaintext, std::span(out).subspan(start));
  if (!n) {
    out.resize(start);
    return fail(n.error());
  }
  mix_hash(BytesView(out).subspan(start));
  return {};
}

Result<void> SymmetricState::decrypt_and_hash(BytesView ciphertext, Bytes& out) {
  size_t start = out.size();
  out.resize(start + ciphertext.size());
  auto n = cipher_.decrypt_with_ad(h_, ciphertext, std::span(out).subspan(start));
  if (!n) {
    out.resize(start);
    return fail(n.error());
  }
  out.resize(start + *n);
  mix_hash(ciphertext);
  return {};
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return out;
}

}  // namespace kb::p2p::noise
