// libFuzzer target: the key and peer id decoders on arbitrary input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/p2p/keys/keys.hpp"

using namespace kb::p2p;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void public_key(BytesView in) {
  auto key = PublicKey::unmarshal(in);
  if (!key) return;
  // Only the canonical encoding passes, so it comes back byte for byte.
  check(std::ranges::equal(key->marshal(), in));
  PeerId id = PeerId::from_public_key(*key);
  check(id.matches(*key));
  check(PeerId::from_bytes(id.bytes()).has_value());
  (void)key->verify(in, in);
}

void private_key(BytesView in) {
  auto key = PrivateKey::unmarshal(in);
  if (!key) return;
  check(key->public_key().verify(in, key->sign(in)));
  check(PrivateKey::unmarshal(key->marshal()).has_value());
}

void peer_id(BytesView in) {
  if (auto id = PeerId::from_bytes(in)) {
    auto again = PeerId::parse(id->to_base58());
    check(again && *again == *id);
    if (auto key = id->extract_public_key()) check(id->matches(*key));
  }
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (auto id = PeerId::parse(text)) check(PeerId::from_bytes(id->bytes()).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  public_key(in);
  private_key(in);
  peer_id(in);
  return 0;
}
