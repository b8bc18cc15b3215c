// The 12-byte yamux frame header: encoding and decoding only, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace kb::p2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

// Flag bits of the header.
inline constexpr uint16_t kSyn = 0x1;
inline constexpr uint16_t kAck = 0x2;
inline constexpr uint16_t kFin = 0x4;
inline constexpr uint16_t kRst = 0x8;

// The code a go-away frame carries in its length field.
enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

// Stream id 0 addresses the session itself (ping, go-away).
struct FrameHeader {
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  // Data: payload bytes that follow; window update: the delta; ping: the opaque value;
  // go-away: the code.
  uint32_t length = 0;

  bool has(uint16_t flag) const { return (flags & flag) != 0; }
  bool operator==(const FrameHeader&) const = default;
};

enum class HeaderError { BadVersion, BadType };
std::string_view describe(HeaderError e);

void encode_header(const FrameHeader& h, std::span<uint8_t, kHeaderSize> out);
std::array<uint8_t, kHeaderSize> encode_header(const FrameHeader& h);
// Unknown flag bits are kept as they are; the receiver ignores what it does not know.
std::expected<FrameHeader, HeaderError> decode_header(std::span<const uint8_t, kHeaderSize> in);

}  // namespace kb::p2p::yamux
