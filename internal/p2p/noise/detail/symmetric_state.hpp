// SymmetricState: the chaining key and handshake hash, over SHA-256 and HKDF.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "internal/p2p/noise/detail/cipher_state.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::noise {

inline constexpr size_t kHashLen = 32;
using Hash = std::array<uint8_t, kHashLen>;

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(SymmetricState&&) = default;
  SymmetricState& operator=(SymmetricState&&) = default;

  void mix_key(BytesView input_key_material);
  void mix_hash(BytesView data);
  // Appends the ciphertext of `plaintext` to `out` and mixes it into the hash.
  Result<void> encrypt_and_hash(BytesView plaintext, Bytes& out);
  // Appends the plaintext of `ciphertext` to `out` and mixes the ciphertext into the hash.
  Result<void> decrypt_and_hash(BytesView ciphertext, Bytes& out);
  // The transport ciphers: (initiator to responder, responder to initiator).
  std::pair<CipherState, CipherState> split() const;

  bool has_key() const { return cipher_.has_key(); }
  const Hash& handshake_hash() const { return h_; }

 private:
  CipherState cipher_;
  Hash ck_{};
  Hash h_{};
};

}  // namespace kb::p2p::noise
