#include "app/files/received.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* kPeerD = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
constexpr std::int64_t kT0 = 1'700'000'000'000;

struct ReceivedRecords : testing::Test {
  winutil::test_support::TempDir dir;
  std::int64_t now_ms = kT0;
  fs::path file() const { return dir.path() / "received.json"; }
  ReceivedStore store{file(), [this] { return util::from_unix_millis(now_ms); }};
  static std::string paired_d(const std::string& peer) { return peer == kPeerD ? "Dora" : ""; }
};

TEST_F(ReceivedRecords, EventsBecomeRecords) {
  store.record(node::ev::File{"a.txt", 5, kPeerD}, paired_d);
  store.record(node::ev::Msg{kPeerD, "skipped"}, paired_d);
  now_ms += 10;
  store.record(node::ev::SharePut{"x.jpg", "Photos", "s_1", "", 2048, "stranger"}, paired_d);
  store.record(node::ev::SharePut{"y.jpg", "Photos", "s_1", "", 0, kPeerD}, paired_d);
  const std::vector<RecvEntry> want{
      {"a.txt", 0, "Dora", kT0, "inbox", ""},
      {"x.jpg", 2048, "stranger", kT0 + 10, "share", "Photos"},
      {"y.jpg", 0, "Dora", kT0 + 10, "share", "Photos"},
  };
  EXPECT_EQ(store.records(), want);
  auto text = util::read_file(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"name":"a.txt","size":0,"from":"Dora","time":1700000000000,"kind":"inbox"},)"
            R"({"name":"x.jpg","size":2048,"from":"stranger","time":1700000000010,"kind":"share","into":"Photos"},)"
            R"({"name":"y.jpg","size":0,"from":"Dora","time":1700000000010,"kind":"share","into":"Photos"}])");
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0600));

  ReceivedStore again(file(), {});
  again.load();
  EXPECT_EQ(again.records(), want);
}

TEST_F(ReceivedRecords, TheNewest200AreKept) {
  for (int i = 0; i <= 200; ++i) store.record(node::ev::File{"f" + std::to_string(i), 0, ""}, nullptr);
  auto saved = util::parse_json(*util::read_file(file()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 200u);
  EXPECT_EQ((*saved)[0]["name"], "f1");
  EXPECT_EQ((*saved)[199]["name"], "f200");
}

TEST_F(ReceivedRecords, UnreadableFilesLeaveNoRecords) {
  const char* texts[] = {"{", R"({"name":"a"})", R"([{"name":1}])"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(util::write_file(file(), text));
    ReceivedStore s(file(), {});
    s.load();
    EXPECT_TRUE(s.records().empty());
    EXPECT_FALSE(fs::exists(file()));
  }
  EXPECT_EQ(util::read_file(dir.path() / "received.json.bad.2").value_or(""), texts[2]);
  ReceivedStore none(dir.path() / "missing.json", {});
  none.load();
  EXPECT_TRUE(none.records().empty());
}

TEST_F(ReceivedRecords, ListShowsFolderFilesAndUploads) {
  const fs::path recv = dir.path() / "in";
  ASSERT_TRUE(util::make_dir_all(recv / "c"));
  ASSERT_TRUE(util::write_file(recv / "a.txt", "hello"));
  ASSERT_TRUE(util::write_file(recv / "b.part", "partial"));
  fs::create_symlink(recv / "a.txt", recv / "link.txt");
  fs::last_write_time(recv / "a.txt", std::chrono::file_clock::from_sys(util::from_unix_millis(kT0 - 5000)));

  store.record(node::ev::File{"a.txt", 0, "old sender"}, paired_d);
  store.record(node::ev::File{"a.txt", 0, kPeerD}, paired_d);
  store.record(node::ev::SharePut{"x.jpg", "Photos", "s_1", "", 9, kPeerD}, paired_d);
  const std::vector<RecvEntry> want{
      {"x.jpg", 9, "Dora", kT0, "share", "Photos"},
      {"a.txt", 5, "Dora", kT0 - 5000, "inbox", ""},
  };
  EXPECT_EQ(store.list(recv), want);
  EXPECT_EQ(store.list(dir.path() / "nowhere"), std::vector<RecvEntry>{want[0]});

  // The last 24 hours: a.txt 5 s old and x.jpg; a day later only newer ones.
  EXPECT_EQ(store.recent_count(recv), 2);
  now_ms += 24 * 3600 * 1000 + 1;
  EXPECT_EQ(store.recent_count(recv), 0);
}

TEST_F(ReceivedRecords, ListTakesTheLast30UploadsAndAtMost100) {
  const fs::path recv = dir.path() / "in";
  ASSERT_TRUE(util::make_dir_all(recv));
  for (int i = 0; i < 90; ++i) {
    const auto name = "f" + std::to_string(i);
    ASSERT_TRUE(util::write_file(recv / name, "x"));
    fs::last_write_time(recv / name, std::chrono::file_clock::from_sys(util::from_unix_millis(kT0 - 1000 * (i + 1))));
  }
  for (int i = 0; i < 40; ++i) {
    now_ms = kT0 + i;
    store.record(node::ev::SharePut{"u" + std::to_string(i), "S", "s_1", "", 0, ""}, nullptr);
  }
  const auto got = store.list(recv);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[0].name, "u39");
  EXPECT_EQ(got[29].name, "u10");
  EXPECT_EQ(got[30].name, "f0");
  EXPECT_EQ(got[99].name, "f69");
}

}  // namespace
}  // namespace kb::app
