#include "internal/p2p/host/connmgr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;

PeerId peer(int n) {
  auto k = PrivateKey::from_seed(Bytes(32, static_cast<uint8_t>(n)));
  return PeerId::from_public_key(k->public_key());
}

const Clock::time_point now = Clock::time_point{} + 1000h;

struct Conn {
  ConnId id;
  int peer;
  Clock::duration age;
};

std::vector<ConnInfo> conns(const std::vector<Conn>& list) {
  std::vector<ConnInfo> out;
  for (const auto& c : list) out.push_back({c.id, peer(c.peer), now - c.age});
  return out;
}

std::vector<ConnId> sorted(std::vector<ConnId> v) {
  std::ranges::sort(v);
  return v;
}

TEST(ConnManager, Trim) {
  const ConnManagerConfig small{.low_water = 2, .high_water = 4, .grace_period = 60s};
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    std::map<int, int> values;  // peer -> tag value
    std::vector<int> protect;
    std::vector<ConnId> want;
    std::vector<int> checked = {};  // protected by the owner's check
  };
  const Case cases[] = {
      {"at the high water mark nothing closes", {{1, 1, 2min}, {2, 2, 2min}, {3, 3, 2min}, {4, 4, 2min}}, {}, {}, {}},
      {"above it, down to the low water mark, lowest value first",
       {{1, 1, 2min}, {2, 2, 2min}, {3, 3, 2min}, {4, 4, 2min}, {5, 5, 2min}},
       {{1, 50}, {2, 10}, {3, 40}, {4, 20}, {5, 30}},
       {},
       {2, 4, 5}},
      {"equal values go in the order given",
       {{1, 1, 2min}, {2, 2, 2min}, {3, 3, 2min}, {4, 4, 2min}, {5, 5, 2min}},
       {},
       {},
       {1, 2, 3}},
      {"young connections stay, even if the low water mark is missed",
       {{1, 1, 59s}, {2, 2, 2min}, {3, 3, 10s}, {4, 4, 60s}, {5, 5, 0s}},
       {},
       {},
       {2, 4}},
      {"protected peers stay",
       {{1, 1, 2min}, {2, 2, 2min}, {3, 3, 2min}, {4, 4, 2min}, {5, 5, 2min}},
       {},
       {1, 3},
       {2, 4, 5}},
      {"a chosen peer loses all its connections",
       {{1, 1, 2min}, {2, 1, 2min}, {3, 2, 2min}, {4, 3, 2min}, {5, 2, 2min}},
       {{1, 5}, {2, 1}, {3, 9}},
       {},
       {3, 5, 1, 2}},
      {"but not its young ones",
       {{1, 1, 2min}, {2, 1, 5s}, {3, 2, 2min}, {4, 3, 2min}, {5, 4, 2min}},
       {{1, 0}, {2, 7}, {3, 8}, {4, 9}},
       {},
       {1, 3, 4}},
      {"nothing closable", {{1, 1, 2min}, {2, 1, 2min}, {3, 1, 2min}, {4, 2, 1s}, {5, 2, 1s}}, {}, {1}, {}},
      {"oldest first, whatever the order given",
       {{1, 1, 2min}, {2, 2, 5min}, {3, 3, 3min}, {4, 4, 4min}, {5, 5, 1min}},
       {},
       {},
       {2, 4, 3}},
      {"a peer counts as old as its oldest closable connection",
       {{1, 1, 2min}, {2, 2, 3min}, {3, 3, 4min}, {4, 1, 9min}, {5, 4, 1min}},
       {},
       {},
       {1, 4, 3}},
      {"a young connection does not make its peer old",
       {{1, 1, 2min}, {2, 2, 3min}, {3, 3, 4min}, {4, 1, 30s}, {5, 4, 1min}},
       {},
       {},
       {3, 2, 1}},
      {"peers of the owner's check stay",
       {{1, 1, 5min}, {2, 2, 4min}, {3, 3, 3min}, {4, 4, 2min}, {5, 5, 1min}},
       {},
       {},
       {3, 4, 5},
       {1, 2}},
      {"protected, checked and young make the low water mark unreachable",
       {{1, 1, 5min}, {2, 2, 4min}, {3, 3, 3min}, {4, 4, 2min}, {5, 5, 1s}},
       {},
       {1},
       {3, 4},
       {2}},
  };
  for (const auto& c : cases) {
    ConnManager cm(
        small, [&c](const PeerId& p) { return std::ranges::any_of(c.checked, [&p](int n) { return peer(n) == p; }); });
    for (auto [p, v] : c.values) cm.tag_peer(peer(p), "t", v);
    for (int p : c.protect) cm.protect(peer(p), "keep");
    auto got = cm.trim(conns(c.conns), now);
    EXPECT_EQ(sorted(got), sorted(c.want)) << c.name;
  }
}

TEST(ConnManager, DefaultsTrimFrom97To32) {
  ConnManager cm;
  std::vector<Conn> list;
  for (int i = 0; i < 96; ++i) list.push_back({ConnId(i), i, 61s});
  EXPECT_TRUE(cm.trim(conns(list), now).empty()) << "96 is the high water mark";
  list.push_back({96, 96, 61s});
  EXPECT_EQ(cm.trim(conns(list), now).size(), 97u - 32u);
  for (auto& c : list) c.age = 59s;
  EXPECT_TRUE(cm.trim(conns(list), now).empty()) << "all within the 60 s grace period";
}

TEST(ConnManager, ProtectionByTag) {
  ConnManager cm;
  EXPECT_FALSE(cm.is_protected(peer(1)));
  cm.protect(peer(1), "fernhold-target");
  cm.protect(peer(1), "relay");
  EXPECT_TRUE(cm.is_protected(peer(1), "relay"));
  EXPECT_FALSE(cm.is_protected(peer(1), "other"));
  EXPECT_FALSE(cm.is_protected(peer(2)));
  EXPECT_TRUE(cm.unprotect(peer(1), "relay")) << "still protected by the other tag";
  EXPECT_TRUE(cm.unprotect(peer(1), "unknown"));
  EXPECT_TRUE(cm.is_protected(peer(1)));
  EXPECT_FALSE(cm.unprotect(peer(1), "fernhold-target"));
  EXPECT_FALSE(cm.is_protected(peer(1)));
}

TEST(ConnManager, PeerValueSumsTags) {
  ConnManager cm;
  EXPECT_EQ(cm.peer_value(peer(1)), 0);
  cm.tag_peer(peer(1), "a", 10);
  cm.tag_peer(peer(1), "b", 5);
  cm.tag_peer(peer(1), "a", 20);  // replaces
  EXPECT_EQ(cm.peer_value(peer(1)), 25);
  cm.untag_peer(peer(1), "a");
  EXPECT_EQ(cm.peer_value(peer(1)), 5);
  cm.tag_peer(peer(1), "big", INT32_MAX);
  EXPECT_EQ(cm.peer_value(peer(1)), INT32_MAX) << "saturates";
}

}  // namespace
}  // namespace kb::p2p
