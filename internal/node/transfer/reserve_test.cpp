#include "internal/node/transfer/reserve.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kb::node {
namespace {

constexpr std::int64_t kReserve = 1000;

TEST(DiskReserve, ClaimsOnAVolumeAddUp) {
  DiskReserve r;
  std::int64_t free = kReserve + 100;
  const auto disk = [&] { return free; };
  std::vector<DiskReserve::Claim> held;
  const struct {
    const char* name;
    dev_t dev;
    std::int64_t bytes;
    bool let_in;
  } rows[] = {
      {"the first fits", 1, 60, true},
      {"the second would pass the reserve beside it", 1, 60, false},
      {"the rest of the room", 1, 40, true},
      {"another volume counts apart", 2, 100, true},
      {"nothing left on the first", 1, 1, false},
      {"an empty file", 1, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = r.claim(row.dev, row.bytes, kReserve, disk);
    EXPECT_EQ(c.has_value(), row.let_in);
    if (c) held.push_back(std::move(*c));
  }
  EXPECT_EQ(r.pending(1), 100);
  EXPECT_EQ(r.pending(2), 100);

  // Written bytes leave the claim as they reach the disk; what is never written goes back
  // with the claim.
  held[0].written(50);
  free -= 50;
  EXPECT_EQ(r.pending(1), 50);
  EXPECT_FALSE(r.claim(1, 1, kReserve, disk));
  held[0].written(70);  // more than it announced
  EXPECT_EQ(r.pending(1), 40);
  held.erase(held.begin(), held.begin() + 2);
  EXPECT_EQ(r.pending(1), 0);
  EXPECT_TRUE(r.claim(1, 50, kReserve, disk));
  EXPECT_FALSE(r.claim(1, 51, kReserve, disk));
}

TEST(DiskReserve, UnknownSpaceOrNoReserveLetsEveryFileIn) {
  DiskReserve r;
  auto big = r.claim(1, 1 << 20, kReserve, [] { return std::int64_t{-1}; });
  ASSERT_TRUE(big);
  EXPECT_EQ(r.pending(1), 1 << 20) << "its bytes still count once the space is known";
  EXPECT_FALSE(r.claim(1, 1, kReserve, [] { return kReserve + (1 << 20); }));
  for (std::int64_t off : {0, -1}) EXPECT_TRUE(r.claim(1, 1 << 20, off, [] { return std::int64_t{0}; })) << off;
}

TEST(DiskReserve, AMovedClaimGivesBackOnce) {
  DiskReserve r;
  const auto disk = [] { return kReserve + 100; };
  {
    auto a = r.claim(1, 60, kReserve, disk);
    DiskReserve::Claim b = std::move(*a);
    a.reset();
    EXPECT_EQ(r.pending(1), 60);
    auto c = r.claim(1, 30, kReserve, disk);
    b = std::move(*c);  // b's first claim goes back
    EXPECT_EQ(r.pending(1), 30);
  }
  EXPECT_EQ(r.pending(1), 0);
}

}  // namespace
}  // namespace kb::node
