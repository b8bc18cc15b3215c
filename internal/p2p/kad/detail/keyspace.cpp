#include "internal/p2p/kad/detail/keyspace.hpp"

#include <bit>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p::kad {

Key key_of(BytesView raw) {
  Key k{};
  auto mh = Multihash::sha256(raw);
  std::copy_n(mh.digest.begin(), k.size(), k.begin());
  return k;
}

Key distance(const Key& a, const Key& b) {
  Key d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

size_t common_prefix_len(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) return i * 8 + static_cast<size_t>(std::countl_zero(x));
  }
  return 256;
}

bool closer(const Key& a, const Key& b, const Key& target) { return distance(a, target) < distance(b, target); }

}  // namespace kb::p2p::kad
