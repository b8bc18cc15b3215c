#include "internal/node/migrate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/node/testing/drop_dac.hpp"
#include "internal/node/testing/temp_dir.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;

using testing::file_bytes;
using testing::mode_of;

class Migrate : public testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    old_ = dir / "Fernhold";
    new_ = dir / "Kitebarrow";
    fs::create_directories(old_ / "thumbcache" / "deep");
    ASSERT_TRUE(util::write_file(old_ / "settings.json", "{\"role\":\"host\"}", 0644));
    ASSERT_TRUE(util::write_file(old_ / "thumbcache" / "a.jpg", std::string(70000, 'j'), 0640));
    fs::permissions(old_ / "thumbcache", fs::perms(0755));
  }
  bool nothing_new() const {
    return !fs::exists(fs::symlink_status(new_)) && !fs::exists(fs::symlink_status(staging()));
  }
  fs::path staging() const { return new_.native() + ".migrating"; }

  fs::path old_, new_;
};

TEST_F(Migrate, CopiesIntoPlace) {
  fs::create_symlink(old_ / "settings.json", old_ / "link.json");
  ASSERT_EQ(::mkfifo((old_ / "pipe").c_str(), 0600), 0);
  // A leftover of an interrupted run is replaced, not merged.
  fs::create_directories(staging());
  ASSERT_TRUE(util::write_file(staging() / "stale.txt", "old run", 0600));

  auto r = migrate_data_dir(old_, new_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);

  EXPECT_EQ(file_bytes(new_ / "settings.json"), "{\"role\":\"host\"}");
  EXPECT_EQ(file_bytes(new_ / "thumbcache" / "a.jpg"), std::string(70000, 'j'));
  EXPECT_EQ(mode_of(new_), 0700u);
  EXPECT_EQ(mode_of(new_ / "thumbcache"), 0700u);
  EXPECT_EQ(mode_of(new_ / "thumbcache" / "deep"), 0700u);
  EXPECT_EQ(mode_of(new_ / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(new_ / "thumbcache" / "a.jpg"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_ / "link.json"))) << "links are left out";
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_ / "pipe"))) << "special files are left out";
  EXPECT_FALSE(fs::exists(new_ / "stale.txt"));
  EXPECT_FALSE(fs::exists(staging()));

  EXPECT_EQ(file_bytes(new_ / ".migrated-from-Fernhold"), old_.native() + "\n");
  EXPECT_EQ(mode_of(new_ / ".migrated-from-Fernhold"), 0600u);
  EXPECT_EQ(file_bytes(old_ / "settings.json"), "{\"role\":\"host\"}") << "the old folder stays";
}

TEST_F(Migrate, NothingToDo) {
  const auto none = [] {};
  const struct {
    std::string_view name;
    std::function<void()> setup;
    fs::path from, to;
  } rows[] = {
      {"new folder exists", [&] { fs::create_directory(new_); }, old_, new_},
      {"a file in place of the new folder", [&] { ASSERT_TRUE(util::write_file(new_, "x", 0600)); }, old_, new_},
      {"old folder missing", none, dir / "Nothing", new_},
      {"old is a file", none, old_ / "settings.json", new_},
      {"same folder", none, old_, old_},
      {"no old path", none, fs::path(), new_},
      {"no new path", none, old_, fs::path()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(new_);
    row.setup();
    const bool had_new = fs::exists(fs::symlink_status(new_));
    auto r = migrate_data_dir(row.from, row.to);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(fs::exists(fs::symlink_status(new_)), had_new);
    EXPECT_FALSE(fs::exists(new_ / ".migrated-from-Fernhold"));
    EXPECT_FALSE(fs::exists(staging()));
  }
}

// A copy that fails part-way leaves neither the staging folder nor the new folder.
TEST_F(Migrate, FailedCopyLeavesNothing) {
  const struct {
    std::string_view name;
    fs::path unreadable;  // below the old folder
  } rows[] = {
      {"unreadable file", "thumbcache/a.jpg"},
      {"unreadable folder", "thumbcache/deep"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = old_ / row.unreadable;
    const auto saved = fs::status(target).permissions();
    fs::permissions(target, fs::perms::none);
    Result<bool> r = false;
    {
      testing::DropDac guard;
      ASSERT_TRUE(testing::DropDac::unreadable(target)) << "cannot make an entry unreadable here";
      r = migrate_data_dir(old_, new_);
    }
    fs::permissions(target, saved);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_TRUE(nothing_new());
  }
}

}  // namespace
}  // namespace kb::node
