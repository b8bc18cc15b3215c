// The ping protocol: the dialer writes 32 random bytes, the listener echoes them, the
// dialer measures the round trip. A stream may carry many rounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/p2p/stream.hpp"

namespace kb::p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingSize = 32;

// One round on an open ping stream: the time from writing the payload to reading all
// of its echo. A wrong echo is an error. The stream stays open for further rounds.
Task<Result<std::chrono::nanoseconds>> ping_once(Stream& s);
// Echoes 32-byte payloads until the peer half-closes or the stream fails, then closes.
Task<void> serve_ping(Stream& s);

}  // namespace kb::p2p
