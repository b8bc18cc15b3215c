// Refusing a peer's stream: the answer goes out first under a short write deadline, then
// the writing side closes and a background task drains what the peer still sends before
// closing the stream, so a peer that is already sending reads the answer, not a reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/p2p/stream.hpp"

namespace kb::node {

inline constexpr std::chrono::seconds kRefusalWriteTimeout{5};
inline constexpr std::chrono::seconds kDrainTimeout{5};
inline constexpr std::uint64_t kDrainLimit = 64 << 20;

// Writes one error frame under a write deadline of kRefusalWriteTimeout; a failure is
// ignored.
Task<void> send_err(p2p::MuxedStream& s, std::string_view code, std::string_view msg);

// send_err, half-close, then drain and close on a detached task of the current executor.
// The stream belongs to that task afterwards: the caller must not touch it again.
Task<void> reject_frame(std::shared_ptr<p2p::MuxedStream> s, std::string_view code, std::string_view msg);

// The same for the line protocols: `line` and "\n" instead of an error frame.
Task<void> reject_stream(std::shared_ptr<p2p::MuxedStream> s, std::string_view line);

}  // namespace kb::node
