#include "internal/p2p/yamux/yamux_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kb::p2p::yamux {
namespace {

using Bytes12 = std::array<uint8_t, kHeaderSize>;

struct HeaderCase {
  const char* name;
  FrameHeader header;
  Bytes12 wire;
};

const HeaderCase kHeaders[] = {
    {"data with SYN", {FrameType::Data, kSyn, 1, 5}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}},
    {"window update ACK", {FrameType::WindowUpdate, kAck, 2, 0x40000}, {0, 1, 0, 2, 0, 0, 0, 2, 0, 4, 0, 0}},
    {"FIN and RST together", {FrameType::WindowUpdate, kFin | kRst, 3, 0}, {0, 1, 0, 0x0c, 0, 0, 0, 3, 0, 0, 0, 0}},
    {"ping request", {FrameType::Ping, kSyn, 0, 0xdeadbeef}, {0, 2, 0, 1, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
    {"ping answer", {FrameType::Ping, kAck, 0, 7}, {0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}},
    {"go away, protocol error", {FrameType::GoAway, 0, 0, 1}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"largest id and length",
     {FrameType::Data, 0, 0xffffffff, 0xffffffff},
     {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    // Flags we do not know pass through untouched.
    {"unknown flag bits", {FrameType::Data, 0x8010, 4, 0}, {0, 0, 0x80, 0x10, 0, 0, 0, 4, 0, 0, 0, 0}},
};

TEST(YamuxFrame, EncodesAndDecodesFixedBytes) {
  for (const auto& c : kHeaders) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_header(c.header), c.wire);
    auto h = decode_header(c.wire);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, c.header);
  }
}

TEST(YamuxFrame, RejectsBadVersionAndType) {
  struct Case {
    const char* name;
    Bytes12 wire;
    HeaderError want;
  };
  const Case cases[] = {
      {"version 1", {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, HeaderError::BadVersion},
      {"version 0xff", {0xff, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, HeaderError::BadVersion},
      {"type 4", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, HeaderError::BadType},
      {"type 0xff", {0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, HeaderError::BadType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = decode_header(c.wire);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), c.want);
    EXPECT_FALSE(describe(h.error()).empty());
  }
}

TEST(YamuxFrame, EncodesIntoPlace) {
  std::vector<uint8_t> buf(2 * kHeaderSize, 0xaa);
  encode_header({FrameType::WindowUpdate, kSyn, 9, 1},
                std::span<uint8_t, kHeaderSize>(buf.data() + kHeaderSize, kHeaderSize));
  EXPECT_EQ(buf[0], 0xaa);  // bytes before are left alone
  EXPECT_EQ(decode_header(std::span<const uint8_t, kHeaderSize>(buf.data() + kHeaderSize, kHeaderSize)),
            (FrameHeader{FrameType::WindowUpdate, kSyn, 9, 1}));
}

}  // namespace
}  // namespace kb::p2p::yamux
