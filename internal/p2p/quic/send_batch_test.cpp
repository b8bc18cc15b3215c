#include "internal/p2p/quic/detail/send_batch.hpp"

#include <gtest/gtest.h>

namespace kb::p2p::quic {
namespace {

struct Sent {
  size_t bytes, segment;
  Udp::endpoint to;
  friend bool operator==(const Sent&, const Sent&) = default;
};

TEST(QuicSendBatch, GroupsRunsOfEqualPacketsToOneAddress) {
  const Udp::endpoint a(asio::ip::make_address("127.0.0.1"), 1), b(asio::ip::make_address("127.0.0.1"), 2);
  struct Case {
    std::string name;
    size_t max_segments;
    std::vector<std::pair<size_t, Udp::endpoint>> packets;
    std::vector<Sent> want;
  };
  const Case cases[] = {
      {"one run", 64, {{1200, a}, {1200, a}, {1200, a}}, {{3600, 1200, a}}},
      {"a shorter packet ends the run", 64, {{1200, a}, {700, a}, {1200, a}}, {{1900, 1200, a}, {1200, 1200, a}}},
      {"a longer packet starts a new one", 64, {{700, a}, {1200, a}}, {{700, 700, a}, {1200, 1200, a}}},
      {"another address starts a new one", 64, {{1200, a}, {1200, b}}, {{1200, 1200, a}, {1200, 1200, b}}},
      {"no segmentation: one by one", 1, {{1200, a}, {1200, a}}, {{1200, 1200, a}, {1200, 1200, a}}},
      {"the byte limit",
       64,
       std::vector<std::pair<size_t, Udp::endpoint>>(51, {1200, a}),
       {{SendBatch::kMaxBytes, 1200, a}, {1200, 1200, a}}},
      {"the segment limit",
       3,
       std::vector<std::pair<size_t, Udp::endpoint>>(4, {100, a}),
       {{300, 100, a}, {100, 100, a}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendBatch batch(c.max_segments);
    std::vector<Sent> got;
    SendBatch::Emit emit = [&](BytesView data, size_t segment, const Udp::endpoint& to) {
      got.push_back({data.size(), segment, to});
    };
    for (const auto& [size, to] : c.packets) batch.add(Bytes(size, 7), to, emit);
    batch.finish(emit);
    EXPECT_EQ(got, c.want);
  }
}

TEST(QuicSendBatch, KeepsThePacketsInOrder) {
  const Udp::endpoint a(asio::ip::make_address("::1"), 1);
  SendBatch batch(64);
  Bytes got;
  SendBatch::Emit emit = [&](BytesView data, size_t, const Udp::endpoint&) {
    got.insert(got.end(), data.begin(), data.end());
  };
  Bytes want;
  for (uint8_t i = 0; i < 5; ++i) {
    Bytes p(10, i);
    want.insert(want.end(), p.begin(), p.end());
    batch.add(p, a, emit);
  }
  batch.finish(emit);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kb::p2p::quic
