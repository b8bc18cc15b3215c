// CipherState: a ChaCha20-Poly1305 key and its 64-bit message counter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/util/error.hpp"

struct evp_cipher_ctx_st;

namespace kb::p2p::noise {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;

class CipherState {
 public:
  CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();

  void initialize_key(std::span<const uint8_t, kKeyLen> key);
  // A second state with the same key and nonce, so that messages of one direction can be
  // sealed or opened on two threads at once (each with its own nonces).
  CipherState copy() const;
  bool has_key() const { return ctx_ != nullptr; }
  void set_nonce(uint64_t n) { n_ = n; }
  uint64_t nonce() const { return n_; }

  // Writes the ciphertext (plaintext plus tag when keyed, the plaintext itself when not)
  // to `out` and returns its length. `out` may be the very buffer `plaintext` is in.
  Result<size_t> encrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                 std::span<uint8_t> out);
  // Writes the plaintext to `out` and returns its length; `out` may be the buffer
  // `ciphertext` is in. A failed authentication leaves the nonce where it was.
  Result<size_t> decrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                 std::span<uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  // One context for the key's lifetime: each message only sets a new nonce.
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  uint64_t n_ = 0;
};

}  // namespace kb::p2p::noise
