#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/update/detail/sha256_stream.hpp"
#include "internal/update/package.hpp"
#include "internal/update/testing/update_testing.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::update {
namespace {

using testing::ZipEntry;

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_dir("kb-extract");
    std::filesystem::create_directories(dir_ / "app");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result<void> extract(const std::vector<ZipEntry>& entries, const std::string& inner, const std::string& sha) {
    testing::write_zip(package(), entries);
    Manifest m;
    m.inner = inner;
    m.inner_sha256 = sha;
    return extract_inner(package(), m, out());
  }
  std::filesystem::path package() const { return dir_ / "app" / std::string(kPackageName); }
  std::filesystem::path out() const { return dir_ / "app" / "kitebarrow.new"; }
  // What the folder holds besides the package.
  std::vector<std::string> made() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.path() != package() && e.path() != dir_ / "app") names.push_back(e.path().lexically_relative(dir_));
    }
    return names;
  }

  std::filesystem::path dir_;
};

TEST_F(ExtractTest, TakesTheLastEntryOfTheName) {
  const std::string program = "#!/bin/sh\necho new\n";
  const auto r = extract({{"kitebarrow", "first"}, {"readme", "x"}, {"kitebarrow", program}}, "kitebarrow",
                         testing::sha256_hex(program));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(util::read_file(out()).value(), program);
  struct stat st {};
  ASSERT_EQ(::stat(out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(made(), std::vector<std::string>{"app/kitebarrow.new"});
}

TEST_F(ExtractTest, RefusesHostilePackages) {
  const std::string program = "program";
  const std::string sha = testing::sha256_hex(program);
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string inner;
    std::string sha;
    const char* error;
  };
  const Case cases[] = {
      {"a parent path", {{"../x", program}}, "../x", sha, "update package does not contain the program"},
      {"an absolute path", {{"/abs", program}}, "/abs", sha, "update package does not contain the program"},
      {"a backslash", {{"a\\b", program}}, "a\\b", sha, "update package does not contain the program"},
      {"in a folder",
       {{"bin/", "", true}, {"bin/kitebarrow", program}},
       "bin/kitebarrow",
       sha,
       "update package does not contain the program"},
      {"only in a folder",
       {{"bin/kitebarrow", program}},
       "kitebarrow",
       sha,
       "update package does not contain the program"},
      {"a folder entry",
       {{"kitebarrow/", "", true}},
       "kitebarrow/",
       sha,
       "update package does not contain the program"},
      {"another letter case",
       {{"Kitebarrow", program}},
       "kitebarrow",
       sha,
       "update package does not contain the program"},
      {"a wrong checksum",
       {{"kitebarrow", program}},
       "kitebarrow",
       std::string(64, 'a'),
       "program checksum does not match the manifest"},
      {"a bad CRC", {{"kitebarrow", program + std::string(5000, 'z'), false, 0, true}}, "kitebarrow", sha, "CRC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = extract(c.entries, c.inner, c.sha);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_TRUE(made().empty()) << made().front();
  }
}

TEST_F(ExtractTest, NotAnArchive) {
  ASSERT_TRUE(util::write_file(package(), "not a zip"));
  Manifest m;
  m.inner = "kitebarrow";
  EXPECT_FALSE(extract_inner(package(), m, out()));
  EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST_F(ExtractTest, SizeLimitIsTheDeclaredSize) {
  // Exactly 200 MiB passes, one byte more is refused before anything is written.
  const auto over = extract({{"kitebarrow", "", false, kMaxProgramBytes + 1}}, "kitebarrow", std::string(64, '0'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "update package is too large");
  EXPECT_TRUE(made().empty());

  detail::Sha256Stream zeros;
  const std::string block(1 << 20, '\0');
  for (std::int64_t i = 0; i < kMaxProgramBytes / (1 << 20); ++i) zeros.add(block);
  const auto exact = extract({{"kitebarrow", "", false, kMaxProgramBytes}}, "kitebarrow", zeros.hex());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(std::filesystem::file_size(out()), static_cast<std::uintmax_t>(kMaxProgramBytes));
}

}  // namespace
}  // namespace kb::update
