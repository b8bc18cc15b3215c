#include <openssl/sha.h>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

Bytes Multihash::encode() const {
  Bytes out;
  out.reserve(varint_size(code) + varint_size(digest.size()) + digest.size());
  varint_append(out, code);
  varint_append(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<Multihash> Multihash::decode(BytesView in) {
  auto code = varint_decode(in);
  if (!code) return fail("multihash code: " + code.error().message());
  auto len = varint_decode(in);
  if (!len) return fail("multihash length: " + len.error().message());
  if (*len != in.size()) {
    return fail("multihash length " + std::to_string(*len) + " but " + std::to_string(in.size()) + " digest bytes");
  }
  return Multihash{*code, Bytes(in.begin(), in.end())};
}

Multihash Multihash::sha256(BytesView data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return Multihash{kMhSha256, std::move(digest)};
}

Multihash Multihash::identity(BytesView data) { return Multihash{kMhIdentity, Bytes(data.begin(), data.end())}; }

}  // namespace kb::p2p
