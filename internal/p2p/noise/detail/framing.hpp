// Noise messages on the wire: a 2-byte big-endian length, then the message.
#pragma once

#include <cstdint>

#include "internal/p2p/noise/detail/handshake_state.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::noise {

inline constexpr size_t kLengthPrefix = 2;

inline size_t read_length(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }
inline void put_length(uint8_t* p, size_t len) {
  p[0] = static_cast<uint8_t>(len >> 8);
  p[1] = static_cast<uint8_t>(len);
}

// Writes the handshake's next message, carrying `payload`, prefix and body in one write.
Task<Result<void>> send_message(Stream& s, HandshakeState& hs, BytesView payload);
// Reads exactly one handshake message (nothing of what follows it) and returns its payload.
Task<Result<Bytes>> recv_message(Stream& s, HandshakeState& hs);

}  // namespace kb::p2p::noise
