#include "internal/util/sys/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kb::util {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kb_files_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  static void put(const fs::path& p, std::string_view text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static std::string get(const fs::path& p) {
    auto r = read_file(p);
    EXPECT_TRUE(r.has_value()) << p;
    return r ? *r : std::string();
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(Files, AtomicWriteCreatesWithModeAndLeavesNoTemporary) {
  const fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(p, std::string_view("{}")));
  EXPECT_EQ(get(p), "{}");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

TEST_F(Files, AtomicWriteOverExistingFileForcesMode) {
  const fs::path p = dir_ / "paired_peers.json";
  put(p, "old content that is longer", 0644);
  ASSERT_TRUE(write_file_atomic(p, std::string_view("[]")));
  EXPECT_EQ(get(p), "[]");
  EXPECT_EQ(mode_of(p), 0600u);
}

// A temporary file left by an earlier crash keeps its mode under O_TRUNC unless the mode
// is set explicitly.
TEST_F(Files, AtomicWriteOverStaleTemporaryForcesModeAndTruncates) {
  const fs::path p = dir_ / "shares.json";
  put(dir_ / "shares.json.tmp", "stale stale stale stale", 0666);
  ASSERT_TRUE(write_file_atomic(p, std::string_view("[1]")));
  EXPECT_EQ(get(p), "[1]");
  EXPECT_EQ(mode_of(p), 0600u);
}

TEST_F(Files, ModeIsExactWhateverTheUmask) {
  ::umask(077);
  const fs::path p = dir_ / "shared.bin";
  const std::vector<std::uint8_t> bytes{0, 1, 2, 0};
  ASSERT_TRUE(write_file_atomic(p, std::span<const std::uint8_t>(bytes), 0644));
  EXPECT_EQ(mode_of(p), 0644u);
  EXPECT_EQ(get(p), std::string("\0\1\2\0", 4));
}

TEST_F(Files, AtomicWriteNeverFollowsLinkAtTemporary) {
  const fs::path victim = dir_ / "victim";
  put(victim, "keep", 0644);
  fs::create_symlink(victim, dir_ / "store.json.tmp");
  const auto r = write_file_atomic(dir_ / "store.json", std::string_view("evil"));
  ASSERT_FALSE(r);
  EXPECT_EQ(get(victim), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "store.json"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "store.json.tmp")) << "the link is removed";
}

TEST_F(Files, AtomicWriteIntoMissingFolderFails) {
  const auto r = write_file_atomic(dir_ / "missing" / "x.json", std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(Files, WriteInPlaceTruncatesAndForcesMode) {
  const fs::path p = dir_ / "ui.json";
  put(p, "a much longer old content", 0644);
  const ino_t before = inode_of(p);
  ASSERT_TRUE(write_file(p, std::string_view("{\"port\":1}")));
  EXPECT_EQ(get(p), "{\"port\":1}");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(inode_of(p), before) << "written in place, not replaced";
}

TEST_F(Files, ReadFileErrors) {
  const auto missing = read_file(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos) << "names the file";

  const auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), std::errc::is_a_directory);
}

TEST_F(Files, ReadFileReadsLargeFileWhole) {
  std::string big(300'000, 'x');
  big[123'456] = '\0';
  const fs::path p = dir_ / "big";
  ASSERT_TRUE(write_file(p, std::string_view(big)));
  EXPECT_EQ(get(p), big);
}

TEST_F(Files, RenameNoReplace) {
  const fs::path from = dir_ / "a.part";
  const fs::path to = dir_ / "a.txt";
  put(from, "new", 0644);
  ASSERT_TRUE(rename_noreplace(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(get(to), "new");

  put(from, "second", 0644);
  const auto r = rename_noreplace(from, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::file_exists);
  EXPECT_EQ(get(to), "new") << "the existing target is untouched";
  EXPECT_EQ(get(from), "second");
}

TEST_F(Files, MakeDirAll) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(make_dir_all(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(make_dir_all(deep)) << "an existing folder is fine";
  ASSERT_TRUE(make_dir_all(dir_ / "open/", 0755));
  EXPECT_EQ(mode_of(dir_ / "open"), 0755u);

  put(dir_ / "file", "", 0600);
  const auto on_file = make_dir_all(dir_ / "file");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().code(), std::errc::not_a_directory);
  const auto under_file = make_dir_all(dir_ / "file" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().code(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace kb::util
