#include <gtest/gtest.h>

#include "internal/p2p/quic/detail/addr.hpp"
#include "internal/p2p/quic/quic.hpp"

namespace kb::p2p {
namespace {

constexpr std::string_view kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

Multiaddr addr(std::string_view text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text << ": " << m.error().message();
  return m ? *m : Multiaddr();
}

TEST(QuicAddr, WhatDialTakes) {
  struct Case {
    std::string text;
    bool dial;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true},
      {"/ip6/::1/udp/4001/quic-v1", true},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + std::string(kPeer), true},
      {"/ip4/1.2.3.4/udp/4001/quic", false},  // draft-29
      {"/ip4/1.2.3.4/tcp/4001", false},
      {"/ip4/1.2.3.4/udp/4001", false},
      {"/dns4/example.com/udp/4001/quic-v1", false},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/webtransport", false},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + std::string(kPeer) + "/p2p-circuit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quic_can_dial(addr(c.text)), c.dial) << c.text;
}

TEST(QuicAddr, EndpointsRoundTrip) {
  for (std::string_view text :
       {"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip6/2001:db8::1/udp/65535/quic-v1", "/ip4/0.0.0.0/udp/0/quic-v1"}) {
    auto ep = quic::quic_endpoint(addr(text), false);
    ASSERT_TRUE(ep) << text;
    EXPECT_EQ(quic::quic_multiaddr(*ep).to_string(), text);
  }
}

TEST(QuicAddr, ListenAddressesCarryNoPeerId) {
  auto with_peer = addr("/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + std::string(kPeer));
  EXPECT_FALSE(quic::quic_endpoint(with_peer, false));
  auto ep = quic::quic_endpoint(with_peer, true);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port(), 4001);
}

TEST(QuicAddr, MappedAddressesComeOutAsIp4) {
  quic::Udp::endpoint ep(asio::ip::make_address("::ffff:10.0.0.1"), 5);
  EXPECT_EQ(quic::quic_multiaddr(ep).to_string(), "/ip4/10.0.0.1/udp/5/quic-v1");
}

}  // namespace
}  // namespace kb::p2p
