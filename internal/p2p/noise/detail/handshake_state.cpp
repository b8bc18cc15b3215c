#include "internal/p2p/noise/detail/handshake_state.hpp"

#include <algorithm>
#include <iterator>

#include <openssl/crypto.h>

namespace kb::p2p::noise {

namespace {

constexpr Token kMessage1[] = {Token::E};
constexpr Token kMessage2[] = {Token::E, Token::EE, Token::S, Token::ES};
constexpr Token kMessage3[] = {Token::S, Token::SE};
constexpr std::span<const Token> kXX[] = {kMessage1, kMessage2, kMessage3};

}  // namespace

HandshakeState::HandshakeState(Role role, BytesView prologue, KeyPair static_key, std::optional<KeyPair> ephemeral)
    : role_(role), symmetric_(kProtocolName), s_(static_key), fixed_e_(std::move(ephemeral)) {
  symmetric_.mix_hash(prologue);
  // XX has no pre-messages, so nothing else is hashed before the first message.
}

bool HandshakeState::finished() const { return next_ == std::size(kXX); }

bool HandshakeState::my_turn() const {
  return !failed_ && !finished() && ((next_ % 2 == 0) == (role_ == Role::Initiator));
}

std::unexpected<Error> HandshakeState::fail_handshake(Error e) {
  failed_ = true;
  return std::unexpected(std::move(e));
}

Result<Bytes> HandshakeState::write_message(BytesView payload) {
  if (!my_turn()) return fail_handshake(Error("noise: not our turn to write a handshake message"));
  Bytes out;
  for (Token t : kXX[next_]) {
    if (auto r = write_token(t, out); !r) return fail_handshake(r.error());
  }
  if (auto r = symmetric_.encrypt_and_hash(payload, out); !r) return fail_handshake(r.error());
  if (out.size() > kMaxMessageLen) return fail_handshake(Error("noise: handshake message too long"));
  ++next_;
  return out;
}

Result<Bytes> HandshakeState::read_message(BytesView message) {
  if (failed_ || finished() || my_turn()) return fail_handshake(Error("noise: unexpected handshake message"));
  if (message.size() > kMaxMessageLen) return fail_handshake(Error("noise: handshake message too long"));
  for (Token t : kXX[next_]) {
    if (auto r = read_token(t, message); !r) return fail_handshake(r.error());
  }
  Bytes payload;
  if (auto r = symmetric_.decrypt_and_hash(message, payload); !r) return fail_handshake(r.error());
  ++next_;
  return payload;
}

Result<void> HandshakeState::write_token(Token t, Bytes& out) {
  switch (t) {
    case Token::E: {
      if (fixed_e_) {
        e_ = std::move(fixed_e_);
        fixed_e_.reset();
      } else {
        auto kp = generate_keypair();
        if (!kp) return fail(kp.error());
        e_ = std::move(*kp);
      }
      out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
      symmetric_.mix_hash(e_->public_key);
      return {};
    }
    case Token::S:
      return symmetric_.encrypt_and_hash(s_.public_key, out);
    default:
      return mix_dh(t);
  }
}

Result<void> HandshakeState::read_token(Token t, BytesView& message) {
  switch (t) {
    case Token::E: {
      if (message.size() < kDhLen) return fail("noise: handshake message too short for a key");
      re_.emplace();
      std::copy_n(message.begin(), kDhLen, re_->begin());
      symmetric_.mix_hash(*re_);
      message = message.subspan(kDhLen);
      return {};
    }
    case Token::S: {
      size_t len = kDhLen + (symmetric_.has_key() ? kTagLen : 0);
      if (message.size() < len) return fail("noise: handshake message too short for a key");
      Bytes key;
      if (auto r = symmetric_.decrypt_and_hash(message.first(len), key); !r) return r;
      rs_.emplace();
      std::copy_n(key.begin(), kDhLen, rs_->begin());
      message = message.subspan(len);
      return {};
    }
    default:
      return mix_dh(t);
  }
}

Result<void> HandshakeState::mix_dh(Token t) {
  bool initiator = role_ == Role::Initiator;
  switch (t) {
    case Token::EE:
      return mix_dh(ephemeral(), re_);
    case Token::ES:
      return initiator ? mix_dh(ephemeral(), rs_) : mix_dh(&s_, re_);
    case Token::SE:
      return initiator ? mix_dh(&s_, re_) : mix_dh(ephemeral(), rs_);
    case Token::SS:
      return mix_dh(&s_, rs_);
    default:
      return fail("noise: not a DH token");
  }
}

Result<void> HandshakeState::mix_dh(const KeyPair* local, const std::optional<DhKey>& remote) {
  if (!local || !remote) return fail("noise: key missing for a DH token");
  auto shared = dh(*local, *remote);
  if (!shared) return fail(shared.error());
  symmetric_.mix_key(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  return {};
}

}  // namespace kb::p2p::noise
