#include "internal/node/shares/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/node/testing/temp_dir.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;

std::string error_of(const Result<std::vector<std::string>>& r) { return r ? "" : r.error().message(); }

TEST(CleanRel, Segments) {
  struct Row {
    std::string in;
    std::string err;  // empty: accepted
    std::vector<std::string> segs;
  };
  const std::vector<Row> rows = {
      {"", "", {}},
      {"/", "", {}},
      {"a//b", "", {"a", "b"}},
      {"/a/b/", "", {"a", "b"}},
      {"COM10/console/con_x/.hidden/x..y", "", {"COM10", "console", "con_x", ".hidden", "x..y"}},
      {"ä/日本", "", {"ä", "日本"}},
      {".", "bad_path", {}},
      {"a/../b", "bad_path", {}},
      {"a:b", "bad_path", {}},
      {"a\\b", "bad_path", {}},
      {"a*", "bad_path", {}},
      {"a?", "bad_path", {}},
      {"a\"", "bad_path", {}},
      {"a<", "bad_path", {}},
      {"a>", "bad_path", {}},
      {"a|", "bad_path", {}},
      {"name.", "bad_path", {}},
      {"name ", "bad_path", {}},
      {"a\tb", "bad_path", {}},
      {"a\x7f", "bad_path", {}},
      {"con", "bad_path", {}},
      {"Con.txt", "bad_path", {}},
      {"com1.tar.gz", "bad_path", {}},
      {"conin$", "bad_path", {}},
      {"CONOUT$.log", "bad_path", {}},
      {" nul .x", "bad_path", {}},
      {"lpt9", "bad_path", {}},
      {"ok/aux", "bad_path", {}},
      {".incoming-0123456789abcdef.part", "not_found", {}},
      {"d/.incoming-x.part", "not_found", {}},
      {".incoming-.part", "not_found", {}},
      {"\xff", "bad_path", {}},
      {std::string(4097, 'a'), "bad_path", {}},
      // The first failing segment decides.
      {".incoming-a.part/x:y", "not_found", {}},
      {"x:y/.incoming-a.part", "bad_path", {}},
  };
  for (const auto& r : rows) {
    auto got = clean_rel(r.in);
    EXPECT_EQ(error_of(got), r.err) << r.in;
    if (got) {
      EXPECT_EQ(*got, r.segs) << r.in;
    }
  }
  std::string longest;
  while (longest.size() < 4096) longest += "/ab";
  longest.resize(4096);
  EXPECT_TRUE(clean_rel(longest));
}

TEST(Within, WholeComponentsByteForByte) {
  struct Row {
    const char* root;
    const char* path;
    bool in;
  };
  const Row rows[] = {
      {"/a/b", "/a/b", true}, {"/a/b", "/a/b/c", true}, {"/a/b/", "/a/b/c", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},  {"/a/b", "/A/B", false},  {"/a/b", "/a/B/c", false}, {"/", "/x", true},
      {"/", "/", true},       {"/a/b", "/a/b/", false}, {"/a/b", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(within(r.root, r.path), r.in) << r.root << " " << r.path;
}

class SharePaths : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    dir = fs::canonical(dir);
    share = dir / "share";
    outside = dir / "outside";
    data = share / "appdata";
    fs::create_directories(share / "sub" / "deep");
    fs::create_directories(outside);
    fs::create_directories(data);
    put(share / "a.txt", "inside");
    put(share / "sub" / "deep" / "f.txt", "deep");
    put(share / ".incoming-0123456789abcdef.part", "partial");
    put(outside / "secret.txt", "SECRET");
    put(data / "kitebarrow.key", "KEY");
    fs::create_symlink("sub/deep", share / "in_rel");     // a link inside, relative
    fs::create_symlink(share / "sub", share / "in_abs");  // a link inside, absolute
    fs::create_symlink(outside, share / "out_dir");       // a link out
    fs::create_symlink(outside / "secret.txt", share / "out_file");
    fs::create_symlink("missing", share / "dangling");
    fs::create_symlink(data, share / "to_data");
    ASSERT_EQ(::mkfifo((share / "pipe").c_str(), 0600), 0);
    fs::create_symlink(share, dir / "share_link");  // a share whose path is itself a link
  }
  static void put(const fs::path& p, std::string_view t) { ASSERT_TRUE(util::write_file(p, t, 0644)); }
  static std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  fs::path share, outside, data;
};

TEST_F(SharePaths, ResolveTable) {
  struct Row {
    std::string path;
    std::string err;     // empty: found
    std::string target;  // relative to the real share root
    bool dir;
  };
  const std::vector<Row> rows = {
      {"/", "", ".", true},
      {"", "", ".", true},
      {"a.txt", "", "a.txt", false},
      {"/sub/deep/f.txt", "", "sub/deep/f.txt", false},
      {"in_rel/f.txt", "", "sub/deep/f.txt", false},
      {"in_rel", "", "sub/deep", true},
      {"in_abs/deep", "", "sub/deep", true},
      {"out_dir/secret.txt", "bad_path", "", false},
      {"out_dir", "bad_path", "", false},
      {"out_file", "bad_path", "", false},
      {"dangling", "not_found", "", false},
      {"nope.txt", "not_found", "", false},
      {"sub/nope/x", "not_found", "", false},
      {"a.txt/x", "bad_path", "", false},
      {"pipe", "not_found", "", false},
      {"con.txt", "bad_path", "", false},
      {"../outside/secret.txt", "bad_path", "", false},
      {".incoming-0123456789abcdef.part", "not_found", "", false},
      {"appdata", "forbidden", "", false},
      {"appdata/kitebarrow.key", "forbidden", "", false},
      {"to_data/kitebarrow.key", "forbidden", "", false},
  };
  for (const fs::path& root : {share, dir / "share_link"}) {
    for (const auto& r : rows) {
      auto got = resolve_in(root, r.path, data);
      if (!r.err.empty()) {
        ASSERT_FALSE(got) << r.path;
        EXPECT_EQ(got.error().message(), r.err) << r.path;
        continue;
      }
      ASSERT_TRUE(got) << r.path << ": " << got.error().message();
      EXPECT_EQ(got->root_path, share) << r.path;
      EXPECT_EQ(got->rel, r.target) << r.path;
      EXPECT_EQ(got->path, r.target == "." ? share : share / r.target) << r.path;
      EXPECT_EQ(got->is_dir(), r.dir) << r.path;
      EXPECT_EQ(got->is_regular(), !r.dir) << r.path;
      const int flags = ::fcntl(got->fd.get(), F_GETFL);
      EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << r.path;
      EXPECT_EQ(flags & O_NONBLOCK, 0) << r.path;
      EXPECT_NE(::fcntl(got->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
  auto file = resolve_in(share, "in_rel/f.txt", data);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_all(file->fd.get()), "deep");

  // Without a data folder only the share's own rules apply.
  EXPECT_TRUE(resolve_in(share, "appdata/kitebarrow.key"));
  // A share inside the data folder is closed as a whole.
  EXPECT_EQ(resolve_in(data, "/", data).error().message(), "forbidden");
  // A root that does not resolve.
  EXPECT_EQ(resolve_in(dir / "gone", "/").error().message(), "not_found");
}

TEST_F(SharePaths, FifoIsNeverOpened) {
  // Opening a FIFO for reading without O_NONBLOCK would block until a writer comes: the
  // answer must come at once, and nobody must have opened it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve_in(share, "pipe").error().message(), "not_found");
  const int w = ::open((share / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(w, -1);  // no reader holds it open
  EXPECT_EQ(errno, ENXIO);
}

// A folder of the share is swapped with a link to the outside, back and forth, while
// files are resolved and read through it: every read either fails or gives the inside
// bytes.
TEST_F(SharePaths, SwappedLinksNeverLeadOutside) {
  fs::create_directories(share / "d");
  put(share / "d" / "secret.txt", "inside");
  fs::create_symlink(outside, share / "swap");
  fs::create_symlink("d", share / "flip");

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string flip_tmp = (share / "flip.tmp").native();
    bool out = false;
    while (!stop.load()) {
      // The folder and the outside link trade places atomically.
      ::renameat2(AT_FDCWD, (share / "d").c_str(), AT_FDCWD, (share / "swap").c_str(), RENAME_EXCHANGE);
      // The link "flip" points in or out.
      ::unlink(flip_tmp.c_str());
      if (::symlink(out ? "d" : (outside).c_str(), flip_tmp.c_str()) == 0) {
        ::rename(flip_tmp.c_str(), (share / "flip").c_str());
      }
      out = !out;
    }
  });
  int inside = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    for (const char* p : {"d/secret.txt", "flip/secret.txt", "swap/secret.txt"}) {
      auto got = resolve_in(share, p);
      if (!got) {
        const auto& m = got.error().message();
        EXPECT_TRUE(m == "bad_path" || m == "not_found") << m;
        ++refused;
        continue;
      }
      const std::string bytes = read_all(got->fd.get());
      ASSERT_EQ(bytes, "inside") << p;
      ASSERT_TRUE(within(share.native(), got->path.native()));
      ++inside;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
}

class FolderOps : public SharePaths {
 protected:
  void SetUp() override {
    SharePaths::SetUp();
    auto r = resolve_in(share, "sub");
    ASSERT_TRUE(r);
    folder = std::move(r->fd);
  }
  Fd folder;
};

TEST_F(FolderOps, MakeDirPicksTheFirstFreeName) {
  put(share / "sub" / "new (1)", "a file takes the name too");
  EXPECT_EQ(*make_dir_unique(folder.get(), "new"), "new");
  EXPECT_EQ(*make_dir_unique(folder.get(), "new"), "new (2)");
  EXPECT_TRUE(fs::is_directory(share / "sub" / "new (2)"));
  EXPECT_EQ(fs::status(share / "sub" / "new").permissions() & fs::perms::others_write, fs::perms::none);
  fs::create_symlink(outside, share / "sub" / "lnk");
  EXPECT_EQ(*make_dir_unique(folder.get(), "lnk"), "lnk (1)");  // the link is not followed
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  for (int i = 1; i <= 999; ++i) fs::create_directory(share / "sub" / ("full (" + std::to_string(i) + ")"));
  fs::create_directory(share / "sub" / "full");
  EXPECT_EQ(make_dir_unique(folder.get(), "full").error().message(), "no free name");
  EXPECT_FALSE(make_dir_unique(folder.get(), "a/b"));
  EXPECT_FALSE(make_dir_unique(folder.get(), ".."));
}

TEST_F(FolderOps, PartialFileHasOneWriterAndNeverFollowsALink) {
  const std::string name = ".incoming-00000000000000aa.part";
  {
    auto w = open_part_file(folder.get(), name, false);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_EQ(::write(w->get(), "abcd", 4), 4);
    EXPECT_EQ(file_size_at(folder.get(), name), 4);

    auto second = open_part_file(folder.get(), name, true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "busy");
    // The second writer did not empty the first one's file either.
    auto third = open_part_file(folder.get(), name, false);
    EXPECT_EQ(third.error().message(), "busy");
    EXPECT_EQ(file_size_at(folder.get(), name), 4);
  }
  {
    auto again = open_part_file(folder.get(), name, true);
    ASSERT_TRUE(again);
    ASSERT_EQ(::write(again->get(), "ef", 2), 2);
  }
  EXPECT_EQ(*util::read_file(share / "sub" / name), "abcdef");
  {
    auto fresh = open_part_file(folder.get(), name, false);
    ASSERT_TRUE(fresh);
  }
  EXPECT_EQ(file_size_at(folder.get(), name), 0);

  const std::string linked = ".incoming-00000000000000bb.part";
  fs::create_symlink(outside / "secret.txt", share / "sub" / linked);
  EXPECT_FALSE(open_part_file(folder.get(), linked, false));
  EXPECT_EQ(file_size_at(folder.get(), linked), -1);
  EXPECT_EQ(*util::read_file(outside / "secret.txt"), "SECRET");

  const std::string fifo = ".incoming-00000000000000cc.part";
  ASSERT_EQ(::mkfifo((share / "sub" / fifo).c_str(), 0600), 0);
  EXPECT_FALSE(open_part_file(folder.get(), fifo, false));  // at once, not blocked
  EXPECT_EQ(file_size_at(folder.get(), fifo), -1);
  EXPECT_EQ(file_size_at(folder.get(), "missing"), -1);
}

TEST_F(FolderOps, RenameInsideTheFolderNeverReplaces) {
  put(share / "sub" / "p1", "new");
  put(share / "sub" / "p2", "newer");
  put(share / "sub" / "a.txt", "old");
  fs::create_symlink("missing", share / "sub" / "a (1).txt");
  EXPECT_EQ(*rename_unique_at(folder.get(), "p1", folder.get(), "a.txt"), "a (2).txt");
  EXPECT_EQ(*rename_unique_at(folder.get(), "p2", folder.get(), "b.txt"), "b.txt");
  EXPECT_EQ(*util::read_file(share / "sub" / "a.txt"), "old");
  EXPECT_EQ(*util::read_file(share / "sub" / "a (2).txt"), "new");
  EXPECT_EQ(*util::read_file(share / "sub" / "b.txt"), "newer");
  EXPECT_TRUE(fs::is_symlink(share / "sub" / "a (1).txt"));
  EXPECT_EQ(rename_unique_at(folder.get(), "gone", folder.get(), "c.txt").error().code(),
            std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kb::node
