#include "internal/p2p/yamux/yamux_frame.hpp"

namespace kb::p2p::yamux {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

std::string_view describe(HeaderError e) {
  switch (e) {
    case HeaderError::BadVersion:
      return "unsupported yamux version";
    case HeaderError::BadType:
      return "unknown yamux frame type";
  }
  return "bad yamux header";
}

void encode_header(const FrameHeader& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = kVersion;
  out[1] = uint8_t(h.type);
  put16(&out[2], h.flags);
  put32(&out[4], h.stream_id);
  put32(&out[8], h.length);
}

std::array<uint8_t, kHeaderSize> encode_header(const FrameHeader& h) {
  std::array<uint8_t, kHeaderSize> out;
  encode_header(h, out);
  return out;
}

std::expected<FrameHeader, HeaderError> decode_header(std::span<const uint8_t, kHeaderSize> in) {
  if (in[0] != kVersion) return std::unexpected(HeaderError::BadVersion);
  if (in[1] > uint8_t(FrameType::GoAway)) return std::unexpected(HeaderError::BadType);
  return FrameHeader{FrameType(in[1]), get16(&in[2]), get32(&in[4]), get32(&in[8])};
}

}  // namespace kb::p2p::yamux
