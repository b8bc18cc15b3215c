#include "internal/p2p/tls/detail/signed_key.hpp"

#include <optional>

namespace kb::p2p::tls {

namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kOctetString = 0x04;
// Lengths this small fit every key libp2p has, and keep the length arithmetic simple.
constexpr size_t kMaxLengthBytes = 3;

void put_header(Bytes& out, uint8_t tag, size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
    return;
  }
  uint8_t digits[sizeof(size_t)];
  size_t n = 0;
  for (size_t v = len; v > 0; v >>= 8) digits[n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(digits[--n]);
}

// Reads one element with the given tag from the front of `in`; gives its contents and
// leaves `in` after it.
std::optional<BytesView> take(BytesView& in, uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  size_t len = in[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > kMaxLengthBytes || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return std::nullopt;  // the short form was required
    header += n;
  }
  if (in.size() - header < len) return std::nullopt;
  BytesView contents = in.subspan(header, len);
  in = in.subspan(header + len);
  return contents;
}

}  // namespace

Bytes encode_signed_key(const SignedKey& key) {
  Bytes body;
  put_header(body, kOctetString, key.public_key.size());
  body.insert(body.end(), key.public_key.begin(), key.public_key.end());
  put_header(body, kOctetString, key.signature.size());
  body.insert(body.end(), key.signature.begin(), key.signature.end());
  Bytes out;
  put_header(out, kSequence, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<SignedKey> decode_signed_key(BytesView der) {
  auto seq = take(der, kSequence);
  if (!seq || !der.empty()) return fail("tls: libp2p extension: not a DER sequence");
  auto public_key = take(*seq, kOctetString);
  auto signature = public_key ? take(*seq, kOctetString) : std::nullopt;
  if (!signature || !seq->empty()) return fail("tls: libp2p extension: want two octet strings");
  return SignedKey{Bytes(public_key->begin(), public_key->end()), Bytes(signature->begin(), signature->end())};
}

}  // namespace kb::p2p::tls
