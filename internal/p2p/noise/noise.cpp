#include "internal/p2p/noise/noise.hpp"

#include "internal/p2p/noise/detail/framing.hpp"
#include "internal/p2p/noise/detail/handshake_state.hpp"
#include "internal/p2p/noise/detail/payload.hpp"
#include "internal/p2p/noise/detail/secure_stream.hpp"

namespace kb::p2p {

namespace {

using noise::HandshakeState;
using noise::recv_message;
using noise::RemoteIdentity;
using noise::Role;
using noise::send_message;

Error step_failed(std::string_view step, const Error& cause) {
  return Error::wrap("noise handshake: " + std::string(step) + ": " + cause.message(), cause);
}

Result<RemoteIdentity> recv_identity(HandshakeState& hs, const Result<Bytes>& payload) {
  if (!payload) return fail(payload.error());
  return noise::verify_payload(*payload, *hs.remote_static());
}

Bytes our_identity(const HandshakeState& hs, const PrivateKey& identity, const NoiseOptions& opts) {
  return noise::encode_payload(identity, hs.local_static().public_key, opts.muxers);
}

SecureConn secured(std::shared_ptr<Stream> raw, const HandshakeState& hs, RemoteIdentity remote) {
  auto [initiator_to_responder, responder_to_initiator] = hs.split();
  bool initiator = hs.role() == Role::Initiator;
  auto& sending = initiator ? initiator_to_responder : responder_to_initiator;
  auto& receiving = initiator ? responder_to_initiator : initiator_to_responder;
  auto stream = std::make_shared<noise::SecureStream>(std::move(raw), std::move(sending), std::move(receiving));
  return SecureConn{std::move(stream), std::move(remote.peer), std::move(remote.key), std::move(remote.muxers)};
}

Result<HandshakeState> new_handshake(Role role) {
  // A fresh static key per session: the identity key's signature is what makes it ours.
  auto s = noise::generate_keypair();
  if (!s) return fail(s.error());
  return HandshakeState(role, {}, *s);
}

// Resets the raw stream when the handshake ends any other way than with a secured channel.
struct ResetUnlessSecured {
  Stream& raw;
  bool secured = false;
  ~ResetUnlessSecured() {
    if (!secured) raw.reset();
  }
};

}  // namespace

Task<Result<SecureConn>> noise_secure_outbound(std::shared_ptr<Stream> raw, const PrivateKey& identity,
                                               const PeerId& expected, const NoiseOptions& opts) {
  ResetUnlessSecured guard{*raw};
  auto hs = new_handshake(Role::Initiator);
  if (!hs) co_return fail(hs.error());
  // -> e
  if (auto r = co_await send_message(*raw, *hs, {}); !r) co_return fail(step_failed("send e", r.error()));
  // <- e, ee, s, es
  auto payload = co_await recv_message(*raw, *hs);
  auto remote = recv_identity(*hs, payload);
  if (!remote) co_return fail(step_failed("receive e, ee, s, es", remote.error()));
  if (!expected.empty() && remote->peer != expected) co_return fail(ErrPeerIdMismatch);
  // -> s, se
  if (auto r = co_await send_message(*raw, *hs, our_identity(*hs, identity, opts)); !r) {
    co_return fail(step_failed("send s, se", r.error()));
  }
  guard.secured = true;
  co_return secured(std::move(raw), *hs, std::move(*remote));
}

Task<Result<SecureConn>> noise_secure_inbound(std::shared_ptr<Stream> raw, const PrivateKey& identity,
                                              const NoiseOptions& opts) {
  ResetUnlessSecured guard{*raw};
  auto hs = new_handshake(Role::Responder);
  if (!hs) co_return fail(hs.error());
  // -> e  (its payload is empty by agreement, and not looked at)
  if (auto r = co_await recv_message(*raw, *hs); !r) co_return fail(step_failed("receive e", r.error()));
  // <- e, ee, s, es
  if (auto r = co_await send_message(*raw, *hs, our_identity(*hs, identity, opts)); !r) {
    co_return fail(step_failed("send e, ee, s, es", r.error()));
  }
  // -> s, se
  auto payload = co_await recv_message(*raw, *hs);
  auto remote = recv_identity(*hs, payload);
  if (!remote) co_return fail(step_failed("receive s, se", remote.error()));
  guard.secured = true;
  co_return secured(std::move(raw), *hs, std::move(*remote));
}

}  // namespace kb::p2p
