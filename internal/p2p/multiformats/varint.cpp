#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

namespace {
constexpr size_t kMaxVarintBytes = 9;
}

void varint_append(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

Bytes varint_encode(uint64_t v) {
  Bytes out;
  varint_append(out, v);
  return out;
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Result<uint64_t> varint_decode(BytesView& in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxVarintBytes) return fail("varint longer than 9 bytes");
    uint8_t b = in[i];
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b & 0x80) continue;
    // Only zero itself may end in a zero byte.
    if (b == 0 && i > 0) return fail("varint not minimally encoded");
    in = in.subspan(i + 1);
    return v;
  }
  if (in.size() >= kMaxVarintBytes) return fail("varint longer than 9 bytes");
  return fail(in.empty() ? "varint missing" : "varint truncated");
}

}  // namespace kb::p2p
