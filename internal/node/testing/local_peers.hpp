// What a node would dial of its own accord, its DHT bootstrap peers and its own relays,
// held to this machine and a test's own namespaces: a test node that kept the public
// bootstrap list would reach out of the test.
#pragma once

#include <gtest/gtest.h>

#include "internal/node/node.hpp"
#include "internal/p2p/ip_addr.hpp"

namespace kb::node::testing {

// True when the address begins with a loopback or private IP.
inline bool stays_local(const p2p::Multiaddr& a) {
  if (a.components().empty()) return false;
  const auto ip = p2p::ip_of(a.components().front());
  if (!ip) return false;
  if (ip->is_loopback()) return true;
  if (ip->is_v4()) {
    const auto b = ip->to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (ip->to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

inline void expect_only_local_peers(const Node& n) {
  const auto& boot = n.opt().bootstrap;
  ASSERT_TRUE(boot.has_value());
  for (const auto& peer : *boot) {
    for (const auto& a : peer.addrs) EXPECT_TRUE(stays_local(a)) << "bootstrap peer " << a.to_string();
  }
  for (const auto& relay : n.opt().static_relays()) {
    for (const auto& a : relay.addrs) EXPECT_TRUE(stays_local(a)) << "relay " << a.to_string();
  }
}

}  // namespace kb::node::testing
