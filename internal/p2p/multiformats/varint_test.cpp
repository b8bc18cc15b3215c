#include <gtest/gtest.h>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {
namespace {

struct VarintCase {
  uint64_t value;
  Bytes bytes;
};

const VarintCase kVarints[] = {
    {0, {0x00}},
    {1, {0x01}},
    {127, {0x7f}},
    {128, {0x80, 0x01}},
    {255, {0xff, 0x01}},
    {300, {0xac, 0x02}},
    {16384, {0x80, 0x80, 0x01}},
    {(uint64_t(1) << 56) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    {uint64_t(1) << 56, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {(uint64_t(1) << 63) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
};

TEST(Varint, EncodesAndDecodesKnownValues) {
  for (const auto& c : kVarints) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint_encode(c.value), c.bytes);
    EXPECT_EQ(varint_size(c.value), c.bytes.size());
    BytesView in = c.bytes;
    auto v = varint_decode(in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Varint, AppendKeepsExistingBytes) {
  Bytes out{0xaa};
  varint_append(out, 300);
  EXPECT_EQ(out, (Bytes{0xaa, 0xac, 0x02}));
}

TEST(Varint, DecodeAdvancesPastOneVarintOnly) {
  const Bytes buf{0xac, 0x02, 0x05, 0xff};
  BytesView in = buf;
  ASSERT_EQ(varint_decode(in).value(), 300u);
  ASSERT_EQ(in.size(), 2u);
  ASSERT_EQ(varint_decode(in).value(), 5u);
  EXPECT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], 0xff);
}

TEST(Varint, RejectsBadEncodingsAndLeavesInputAlone) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated", {0x80}},
      {"truncated after several bytes", {0xff, 0xff, 0xff}},
      {"non-minimal one", {0x81, 0x00}},
      {"non-minimal zero", {0x80, 0x00}},
      {"non-minimal long", {0xff, 0x80, 0x80, 0x00}},
      {"ten bytes (2^63)", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"nine continuation bytes", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"max uint64", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BytesView in = c.bytes;
    auto v = varint_decode(in);
    ASSERT_FALSE(v);
    EXPECT_FALSE(v.error().message().empty());
    EXPECT_EQ(in.size(), c.bytes.size());
  }
}

}  // namespace
}  // namespace kb::p2p
