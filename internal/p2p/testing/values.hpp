// Small value makers the stack's tests share: addresses, DNS names, peer ids, bytes from
// text or hexadecimal, and the multiformats test vectors.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/mdns/dns.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p::testing {

// A multiaddr that must parse.
inline Multiaddr ma(const std::string& text) {
  auto a = Multiaddr::parse(text);
  EXPECT_TRUE(a) << text << ": " << a.error().message();
  return a ? *a : Multiaddr{};
}

// A DNS name that must parse.
inline mdns::Name name(std::string_view text) {
  auto n = mdns::Name::parse(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : mdns::Name{};
}

// The id of a fresh key.
inline PeerId random_peer() { return PeerId::from_public_key(PrivateKey::generate().public_key()); }

inline Bytes hex(std::string_view s) { return hex_decode(s).value(); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A file of internal/p2p/multiformats/testdata/, byte for byte.
inline std::string multiformats_testdata(const std::string& name) {
  std::ifstream f(std::string(KB_SOURCE_DIR) + "/internal/p2p/multiformats/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kb::p2p::testing
