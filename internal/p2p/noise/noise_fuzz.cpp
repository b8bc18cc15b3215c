// libFuzzer target: arbitrary bytes as handshake messages to a responder or an
// initiator, and as the peer's handshake payload. Everything must fail cleanly or
// succeed; nothing may crash, hang or read out of bounds.
//
// The first byte picks the target; the rest is cut into messages the way the wire
// frames them (2-byte big-endian length, then the message).
#include <cstdint>
#include <vector>

#include "internal/p2p/noise/detail/framing.hpp"
#include "internal/p2p/noise/detail/handshake_state.hpp"
#include "internal/p2p/noise/detail/payload.hpp"

namespace {

using namespace kb::p2p;
using namespace kb::p2p::noise;

std::vector<BytesView> split_frames(BytesView in) {
  std::vector<BytesView> out;
  while (in.size() >= kLengthPrefix) {
    size_t len = std::min(read_length(in.data()), in.size() - kLengthPrefix);
    out.push_back(in.subspan(kLengthPrefix, len));
    in = in.subspan(kLengthPrefix + len);
  }
  return out;
}

KeyPair fixed_key(uint8_t fill) {
  DhKey priv;
  priv.fill(fill);
  return keypair_from_private(priv).value();
}

const PrivateKey& identity() {
  static const PrivateKey key = PrivateKey::from_seed(Bytes(32, 0x5a)).value();
  return key;
}

// Fixed keys keep every run of an input the same.
HandshakeState new_state(Role role) { return HandshakeState(role, {}, fixed_key(0x11), fixed_key(0x22)); }

void as_responder(const std::vector<BytesView>& frames) {
  HandshakeState hs = new_state(Role::Responder);
  if (frames.empty() || !hs.read_message(frames[0])) return;
  if (!hs.write_message(encode_payload(identity(), hs.local_static().public_key, {"/yamux/1.0.0"}))) return;
  if (frames.size() < 2) return;
  auto payload = hs.read_message(frames[1]);
  if (payload) (void)verify_payload(*payload, *hs.remote_static());
}

void as_initiator(const std::vector<BytesView>& frames) {
  HandshakeState hs = new_state(Role::Initiator);
  if (!hs.write_message({}) || frames.empty()) return;
  auto payload = hs.read_message(frames[0]);
  if (!payload || !verify_payload(*payload, *hs.remote_static())) return;
  (void)hs.write_message(encode_payload(identity(), hs.local_static().public_key, {}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      as_responder(split_frames(rest));
      break;
    case 1:
      as_initiator(split_frames(rest));
      break;
    case 2:
      (void)verify_payload(rest, fixed_key(0x33).public_key);
      break;
  }
  return 0;
}
