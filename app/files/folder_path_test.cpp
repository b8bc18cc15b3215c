#include "app/files/folder_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;

TEST(CheckFolderPath, Cases) {
  winutil::test_support::TempDir dir;
  const std::string root = dir.path().string();
  ASSERT_TRUE(util::write_file(dir.path() / "file.txt", "x"));
  const std::string missing = root + "/gone";
  const std::string not_found =
      fs::path(missing).string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message();
  struct Case {
    std::string name;
    std::string in;
    bool create;
    std::string path;   // the cleaned path when it succeeds
    std::string error;  // else the failure's text
  };
  const Case cases[] = {
      {"quoted with blanks", " \" " + root + "/ \"\t", false, root, ""},
      {"blanks", " \t\r\n", false, "", "empty"},
      {"only quotes", "\"\"", false, "", "empty"},
      {"relative", "some/where", true, "", "not absolute"},
      {"windows form", "C:\\Users\\x", true, "", "not absolute"},
      {"nul", root + std::string("/a\0b", 4), true, "", "invalid"},
      {"a file", root + "/file.txt", true, "", "not a folder"},
      {"dots and separators", root + "//./x/../", false, root, ""},
      {"missing with create", root + "/a/./b/../c", true, root + "/a/c", ""},
      {"missing without create", missing, false, "", "stat " + not_found},
      {"root", "/..", false, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_folder_path(c.in, c.create);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(root + "/a/b"));
  for (const char* made : {"/a", "/a/c"}) {
    EXPECT_EQ(fs::status(root + made).permissions(), fs::perms(0755)) << made;
  }
}

}  // namespace
}  // namespace kb::app
