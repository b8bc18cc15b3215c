#include "internal/node/transfer/filename.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/node/testing/temp_dir.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeFileName, Table) {
  const std::string a195(195, 'a'), a200(200, 'a'), a180(180, 'a'), a199(199, 'a');
  std::string e150;
  for (int i = 0; i < 150; ++i) e150 += "\u00e9";
  std::string e97;
  for (int i = 0; i < 97; ++i) e97 += "\u00e9";
  const struct {
    std::string in;
    std::string want;
  } rows[] = {
      // folder parts
      {"a/b/c.txt", "c.txt"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"dir/", "file"},
      // forbidden, control and direction characters
      {"a<>:\"|?*b", "a_______b"},
      {"tab\there", "tab_here"},
      {"del\x7f"
       "c1\u0085x",
       "del_c1_x"},
      {"photo\u202Egpj.exe", "photo_gpj.exe"},
      {"\u200Eleft\u200F\u2066x\u2069", "_left__x_"},
      {"keep \u00e9\u4e2d.txt", "keep \u00e9\u4e2d.txt"},
      // invalid UTF-8: one underscore per run
      {"a\xff\xfe"
       "b",
       "a_b"},
      {"a\xff"
       "b\xc3",
       "a_b_"},
      // white space, dots and blanks at the ends
      {"  report.pdf \n", "report.pdf"},
      {"..hidden", "hidden"},
      {"name. . ", "name"},
      {"...", "file"},
      {" . . ", "file"},
      {"", "file"},
      // reserved device names
      {"con.txt", "_con.txt"},
      {"AUX", "_AUX"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"nul .txt", "_nul .txt"},
      {"  prn  ", "_prn"},
      {"lpt9", "_lpt9"},
      {"conin$.log", "_conin$.log"},
      {"CONOUT$", "_CONOUT$"},
      {"com0.txt", "com0.txt"},
      {"lpt10", "lpt10"},
      {"console.txt", "console.txt"},
      // long names
      {std::string(295, 'a') + ".jpeg", a195 + ".jpeg"},
      {std::string(270, 'a') + "." + std::string(29, 'b'), a200},
      {std::string(250, 'a') + "." + std::string(19, 'b'), a180 + "." + std::string(19, 'b')},
      {std::string(250, 'a') + "." + std::string(20, 'b'), a200},
      {a199 + "\u00e9" + std::string(50, 'z'), a199},  // the cut does not split a rune
      {"a" + e150 + ".txt", "a" + e97 + ".txt"},
  };
  for (const auto& row : rows) {
    const std::string got = sanitize_file_name(row.in);
    EXPECT_EQ(got, row.want) << ::testing::PrintToString(row.in);
    EXPECT_LE(got.size(), 200u);
  }
}

class RenameUnique : public testing::TempDir {
 protected:
  void touch(const std::string& name, std::string_view content = "old") { std::ofstream(dir / name) << content; }
  fs::path temp_file(std::string_view content = "new") {
    const fs::path p = dir / ".incoming-1234.part";
    std::ofstream(p) << content;
    return p;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(RenameUnique, FirstFreeCandidate) {
  const struct {
    std::vector<std::string> taken;
    std::string name;
    std::string want;
  } rows[] = {
      {{}, "photo.jpg", "photo.jpg"},
      {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {{"README"}, "README", "README (1)"},
      {{".profile"}, ".profile", ".profile (1)"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
      {{"photo.jpg", "photo (2).jpg"}, "photo.jpg", "photo (1).jpg"},
  };
  for (const auto& row : rows) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    for (const auto& t : row.taken) touch(t);
    const fs::path tmp = temp_file();
    auto got = rename_unique(tmp, dir, row.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
    EXPECT_EQ(read(*got), "new");
    EXPECT_FALSE(fs::exists(tmp));
    for (const auto& t : row.taken) EXPECT_EQ(read(t), "old") << "an existing file is never replaced";
  }
}

TEST_F(RenameUnique, LinksAndFoldersAreTaken) {
  fs::create_symlink(dir / "missing-target", dir / "a.txt");  // dangling: lookup must not follow it
  fs::create_directory(dir / "a (1).txt");
  auto got = rename_unique(temp_file(), dir, "a.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a (2).txt");
  EXPECT_FALSE(fs::exists(dir / "missing-target"));
}

TEST_F(RenameUnique, ErrorsLeaveTheTemporaryFile) {
  const fs::path tmp = temp_file();
  for (std::string_view bad : {"../escape.txt", "sub/x", "..", ""}) {
    EXPECT_FALSE(rename_unique(tmp, dir, bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.txt"));

  auto missing = rename_unique(dir / "no-such.part", dir, "x.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(RenameUnique, NoFreeNameAfterTenThousand) {
  touch("f.txt");
  for (int i = 1; i <= 9999; ++i) touch("f (" + std::to_string(i) + ").txt", "");
  const fs::path tmp = temp_file();
  auto got = rename_unique(tmp, dir, "f.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no free name");
  EXPECT_TRUE(fs::exists(tmp));
}

using CleanupPartFiles = testing::TempDir;

TEST_F(CleanupPartFiles, RemovesOnlyIncomingParts) {
  for (const char* name : {".incoming-abc.part", ".incoming-.part", "x.incoming-a.part", ".incoming-a.part.keep",
                           "report.part", ".incoming-a.par"}) {
    std::ofstream(dir / name) << "x";
  }
  fs::create_directory(dir / ".incoming-dir.part");
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / ".incoming-deep.part") << "x";

  cleanup_part_files(dir);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".incoming-a.par", ".incoming-a.part.keep", ".incoming-dir.part",
                                            "report.part", "sub", "x.incoming-a.part"}));
  EXPECT_TRUE(fs::exists(dir / "sub" / ".incoming-deep.part")) << "only the folder itself";
  cleanup_part_files(dir / "no-such-folder");  // nothing to do, no failure
}

}  // namespace
}  // namespace kb::node
