#include "app/instance/ui_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

using winutil::test_support::TempDir;

TEST(UiInfo, CompactInKeyOrderAndOwnerOnly) {
  TempDir dir;
  const auto path = dir.path() / "ui.json";
  ASSERT_TRUE(util::write_file(path, "an older, longer content", 0644));
  ASSERT_TRUE(write_ui_info(path, {51234, "abc", 77}));
  EXPECT_EQ(*util::read_file(path), R"({"port":51234,"token":"abc","pid":77})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_ui_info(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 51234);
  EXPECT_EQ(back->token, "abc");
}

TEST(UiInfo, UnreadableOrMalformedGivesNothing) {
  TempDir dir;
  const auto path = dir.path() / "ui.json";
  EXPECT_FALSE(read_ui_info(path));
  for (std::string_view text : {"", "{", "[]", R"({"port":"80","token":"t"})", R"({"port":1,"token":5})"}) {
    ASSERT_TRUE(util::write_file(path, text));
    EXPECT_FALSE(read_ui_info(path)) << text;
  }
}

TEST(UiInfo, RemovedOnlyWhileItHoldsOurToken) {
  TempDir dir;
  const auto path = dir.path() / "ui.json";
  ASSERT_TRUE(write_ui_info(path, {1, "newer-instance-token", 2}));
  EXPECT_FALSE(remove_ui_info_if_ours(path, "our-token"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(remove_ui_info_if_ours(path, ""));
  EXPECT_TRUE(remove_ui_info_if_ours(path, "newer-instance-token"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(remove_ui_info_if_ours(path, "newer-instance-token"));
}

TEST(UiInfo, TokenIs32LowerHexAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = random_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kb::app
