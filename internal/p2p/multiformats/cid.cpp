#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

namespace {
constexpr uint64_t kCidV1 = 0x01;
constexpr uint8_t kSha256Byte = 0x12;  // first byte of a CIDv0, which is a bare multihash
}  // namespace

Bytes Cid::encode() const {
  Bytes out = varint_encode(kCidV1);
  varint_append(out, codec);
  Bytes mh = hash.encode();
  out.insert(out.end(), mh.begin(), mh.end());
  return out;
}

Result<Cid> Cid::decode(BytesView in) {
  if (!in.empty() && in[0] == kSha256Byte) return fail("CID version 0 is not supported");
  auto version = varint_decode(in);
  if (!version) return fail("CID version: " + version.error().message());
  if (*version != kCidV1) return fail("unsupported CID version " + std::to_string(*version));
  auto codec = varint_decode(in);
  if (!codec) return fail("CID codec: " + codec.error().message());
  auto mh = Multihash::decode(in);
  if (!mh) return fail("CID " + mh.error().message());
  return Cid{*codec, std::move(*mh)};
}

std::string Cid::to_string() const { return "b" + base32_encode(encode()); }

Result<Cid> Cid::parse(std::string_view text) {
  auto bytes = multibase_decode(text);
  if (!bytes) return fail("CID: " + bytes.error().message());
  return decode(*bytes);
}

}  // namespace kb::p2p
