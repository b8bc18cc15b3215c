// A folder's counts, cut short at a limit of entries.
#include "internal/node/shares/stats.hpp"

#include <gtest/gtest.h>

#include "internal/node/testing/temp_dir.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {
namespace {

class WalkFolder : public testing::TempDir {};

TEST_F(WalkFolder, LimitCountsEveryEntryAndKeepsThePartialCounts) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(util::write_file(dir / ("f" + std::to_string(i)), "ab", 0644));
  // The root and five files: six entries.
  EXPECT_EQ(walk_folder(dir, 6).items, 5);
  EXPECT_EQ(walk_folder(dir, 6).bytes, 10);
  EXPECT_EQ(walk_folder(dir, 3).items, 2);
  EXPECT_EQ(walk_folder(dir, 1).items, 0);
  EXPECT_FALSE(walk_folder(dir / "missing", 10).known);
  EXPECT_EQ(walk_folder(dir / "missing", 10).items, 0);
}

}  // namespace
}  // namespace kb::node
