// HandshakeState for Noise_XX_25519_ChaChaPoly_SHA256.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/p2p/noise/detail/cipher_state.hpp"
#include "internal/p2p/noise/detail/dh25519.hpp"
#include "internal/p2p/noise/detail/symmetric_state.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// Every Noise message, handshake or transport, fits in a 16-bit length.
inline constexpr size_t kMaxMessageLen = 65535;

enum class Role : uint8_t { Initiator, Responder };
// The tokens of a message pattern.
enum class Token : uint8_t { E, S, EE, ES, SE, SS };

// XX:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// The initiator writes messages 0 and 2, the responder message 1. Any failure leaves the
// state unusable: the handshake has failed.
class HandshakeState {
 public:
  // `ephemeral` is for fixed test keys only; normally it is generated when sent.
  HandshakeState(Role role, BytesView prologue, KeyPair static_key, std::optional<KeyPair> ephemeral = std::nullopt);

  Result<Bytes> write_message(BytesView payload);
  // Returns the message's payload.
  Result<Bytes> read_message(BytesView message);

  // True when the next message is ours to write.
  bool my_turn() const;
  bool finished() const;
  // Once finished: (initiator to responder, responder to initiator).
  std::pair<CipherState, CipherState> split() const { return symmetric_.split(); }

  Role role() const { return role_; }
  const KeyPair& local_static() const { return s_; }
  // The peer's static key, once its "s" token was read.
  const std::optional<DhKey>& remote_static() const { return rs_; }
  const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }

 private:
  Result<void> write_token(Token t, Bytes& out);
  Result<void> read_token(Token t, BytesView& message);
  // "ee", "es", "se", "ss": MixKey(DH(...)) with the keys the token and our role name.
  Result<void> mix_dh(Token t);
  Result<void> mix_dh(const KeyPair* local, const std::optional<DhKey>& remote);
  const KeyPair* ephemeral() const { return e_ ? &*e_ : nullptr; }
  std::unexpected<Error> fail_handshake(Error e);

  Role role_;
  SymmetricState symmetric_;
  KeyPair s_;
  std::optional<KeyPair> e_;
  std::optional<KeyPair> fixed_e_;
  std::optional<DhKey> rs_;
  std::optional<DhKey> re_;
  size_t next_ = 0;  // index of the next message pattern
  bool failed_ = false;
};

}  // namespace kb::p2p::noise
