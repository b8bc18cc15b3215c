#include "internal/node/transfer/disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/node/testing/temp_dir.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using Disk = testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

using testing::mode_of;

TEST_F(Disk, FreeBytes) {
  EXPECT_GE(free_bytes(dir), 0);
  EXPECT_EQ(free_bytes(dir / "missing" / "deeper"), -1);
  EXPECT_EQ(free_bytes(""), -1);
}

TEST_F(Disk, CopyFileTruncatesAndSetsOwnerOnlyMode) {
  const std::string big(300000, 'k');
  std::ofstream(dir / "src") << big;
  std::ofstream(dir / "dst") << std::string(400000, 'o');
  fs::permissions(dir / "dst", fs::perms(0644));
  ASSERT_TRUE(node::copy_file(dir / "src", dir / "dst"));
  EXPECT_EQ(read(dir / "dst"), big);
  EXPECT_EQ(mode_of(dir / "dst"), 0600u);

  ASSERT_TRUE(node::copy_file(dir / "src", dir / "fresh"));
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
}

TEST_F(Disk, CopyFileRefusals) {
  std::ofstream(dir / "src") << "key";
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");

  EXPECT_FALSE(node::copy_file(dir / "missing", dir / "out1"));
  EXPECT_FALSE(fs::exists(dir / "out1"));
  EXPECT_FALSE(node::copy_file(dir / "fifo", dir / "out2")) << "a FIFO is refused, not waited on";
  EXPECT_FALSE(fs::exists(dir / "out2"));
  EXPECT_FALSE(node::copy_file(dir / "folder", dir / "out3"));
  EXPECT_FALSE(node::copy_file(dir / "src", dir / "link")) << "a link at the destination is not followed";
  EXPECT_EQ(read(dir / "victim"), "keep");
}

}  // namespace
}  // namespace kb::node
