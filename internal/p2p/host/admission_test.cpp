#include "internal/p2p/host/admission.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kb::p2p {
namespace {

TEST(Admission, SourceOf) {
  struct Case {
    const char* addr;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/ip4/192.0.2.7/tcp/4001", "192.0.2.7"},
      {"/ip4/192.0.2.7/udp/4001/quic-v1", "192.0.2.7"},
      {"/ip6/2001:db8:1:2:aaaa:bbbb:cccc:dddd/tcp/1", "2001:db8:1:2::/64"},
      {"/ip6/2001:db8:1:2::1/tcp/1", "2001:db8:1:2::/64"},
      {"/ip6/2001:db8:1:3::1/tcp/1", "2001:db8:1:3::/64"},
      {"/ip6/::ffff:192.0.2.7/tcp/1", "192.0.2.7"},
      {"/ip4/192.0.2.7/tcp/4001/p2p-circuit", std::nullopt},
      {"/dns4/example.com/tcp/1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(source_of(*a), c.want) << c.addr;
  }
}

// Each step adds a connection from a source ("+a") or ends the handshake of the n-th
// added ("-3"); the evictions are given as the numbers of the connections (1 = first).
TEST(Admission, HalfOpenCaps) {
  struct Case {
    const char* name;
    size_t per_source, total;
    std::vector<std::string> steps;
    std::vector<int> evicted;
    std::map<std::string, size_t> left;
  };
  const Case cases[] = {
      {"under the caps nothing goes", 2, 4, {"+a", "+a", "+b", "+c"}, {}, {{"a", 2}, {"b", 1}, {"c", 1}}},
      {"a source past its cap loses its oldest", 2, 8, {"+a", "+b", "+a", "+a", "+a"}, {1, 3}, {{"a", 2}, {"b", 1}}},
      {"a full total costs the source holding most",
       4,
       4,
       {"+a", "+b", "+a", "+a", "+c"},
       {1},
       {{"a", 2}, {"b", 1}, {"c", 1}}},
      {"between equal sources the one with the oldest",
       4,
       4,
       {"+b", "+a", "+a", "+b", "+c"},
       {1},
       {{"a", 2}, {"b", 1}, {"c", 1}}},
      {"a lone newcomer outlasts a crowd",
       8,
       4,
       {"+x", "+a", "+a", "+a", "+a", "+a", "+a"},
       {2, 3, 4},
       {{"a", 3}, {"x", 1}}},
      {"an ended handshake frees its place", 1, 2, {"+a", "-1", "+a", "+b"}, {}, {{"a", 1}, {"b", 1}}},
      {"a cap of none refuses the newcomer itself", 0, 4, {"+a"}, {1}, {}},
  };
  for (const auto& c : cases) {
    HalfOpenSet set(c.per_source, c.total);
    std::vector<uint64_t> ids;  // by number - 1
    std::vector<int> evicted;
    for (const auto& step : c.steps) {
      if (step[0] == '+') {
        auto added = set.add(step.substr(1));
        ids.push_back(added.id);
        for (uint64_t id : added.evicted) {
          for (size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == id) evicted.push_back(static_cast<int>(i) + 1);
          }
        }
      } else {
        set.remove(ids.at(std::stoul(step.substr(1)) - 1));
      }
    }
    EXPECT_EQ(evicted, c.evicted) << c.name;
    size_t total = 0;
    for (const auto& [source, n] : c.left) {
      EXPECT_EQ(set.count(source), n) << c.name << ": " << source;
      total += n;
    }
    EXPECT_EQ(set.size(), total) << c.name;
  }
}

}  // namespace
}  // namespace kb::p2p
