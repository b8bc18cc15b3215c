#include "internal/node/shares/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/node/testing/temp_dir.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;

class ShareStoreTest : public testing::TempDir {
 protected:
  fs::path file() const { return dir / "data" / "shares.json"; }
  std::string text() const {
    auto t = util::read_file(file());
    return t ? *t : "<missing>";
  }
  void write(std::string_view t) const {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(util::write_file(file(), t));
  }
  static Share folder(std::string id, std::int64_t added) {
    Share s;
    s.id = std::move(id);
    s.name = "F";
    s.kind = "folder";
    s.path = "/srv/f";
    s.added = added;
    s.enabled = true;
    return s;
  }
};

TEST_F(ShareStoreTest, MissingFileIsAnEmptyStoreAndTheFirstChangeWritesIt) {
  ShareStore st(file());
  ASSERT_TRUE(st.load());
  EXPECT_EQ(st.rev(), 0);
  EXPECT_TRUE(st.list().empty());
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(st.add(folder("s_1", 5)));  // the data folder is made on the way
  EXPECT_EQ(st.rev(), 1);
  EXPECT_EQ(text(),
            "{\n"
            "  \"rev\": 1,\n"
            "  \"shares\": [\n"
            "    {\n"
            "      \"id\": \"s_1\",\n"
            "      \"name\": \"F\",\n"
            "      \"kind\": \"folder\",\n"
            "      \"path\": \"/srv/f\",\n"
            "      \"added\": 5,\n"
            "      \"enabled\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat fst {
  }, dst{};
  ASSERT_EQ(::stat(file().c_str(), &fst), 0);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  ASSERT_TRUE(st.remove("s_1"));
  EXPECT_EQ(text(), "{\n  \"rev\": 2,\n  \"shares\": []\n}");
}

TEST_F(ShareStoreTest, EveryChangeRaisesTheRevisionAndReloadKeepsIt) {
  write(R"({"rev": 41, "shares": null})");
  ShareStore st(file());
  ASSERT_TRUE(st.load());
  EXPECT_EQ(st.rev(), 41);
  EXPECT_TRUE(st.list().empty());

  ASSERT_TRUE(st.add(folder("s_1", 1)));
  ASSERT_TRUE(st.add(folder("s_2", 2)));
  ASSERT_TRUE(st.update("s_1", false, [](Share& s) -> Result<void> {
    s.name = "G";
    return {};
  }));
  st.bump();
  EXPECT_EQ(st.rev(), 45);

  // Refused changes leave everything as it was.
  EXPECT_EQ(st.update("s_9", false, [](Share&) -> Result<void> { return {}; }).error().message(), "unknown share");
  EXPECT_EQ(st.update("s_1", true, [](Share&) -> Result<void> { return {}; }).error().message(), "unknown share");
  EXPECT_EQ(st.update("s_1", false,
                      [](Share& s) -> Result<void> {
                        s.name = "lost";
                        return fail("no");
                      })
                .error()
                .message(),
            "no");
  EXPECT_FALSE(st.remove("s_9"));
  EXPECT_EQ(st.rev(), 45);
  EXPECT_EQ(st.get("s_1")->name, "G");
  EXPECT_FALSE(st.get("s_9"));

  // Quiet changes are saved without a new revision.
  ASSERT_TRUE(st.change_quietly([](std::vector<Share>& v) {
    v[1].ctl_cfg["k"] = "v";
    return true;
  }));
  EXPECT_EQ(st.rev(), 45);

  ASSERT_TRUE(st.remove("s_1"));
  ShareStore again(file());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.rev(), 46);
  ASSERT_EQ(again.list().size(), 1u);
  EXPECT_EQ(again.list()[0].id, "s_2");
  EXPECT_EQ(again.list()[0].ctl_cfg.at("k"), "v");
}

TEST_F(ShareStoreTest, DeviceWithoutPortsOrDriverLoadsWithPort80InMemoryOnly) {
  const std::string stored =
      R"({"rev":3,"shares":[)"
      R"({"id":"d_a","name":"a","kind":"device","addr":"10.0.0.2","added":1,"enabled":true},)"
      R"({"id":"d_b","name":"b","kind":"device","addr":"10.0.0.3","ctl":"hue","added":2,"enabled":false},)"
      R"({"id":"d_c","name":"c","kind":"device","addr":"10.0.0.4","ports":[22],"added":3,"enabled":true}]})";
  write(stored);
  ShareStore st(file());
  ASSERT_TRUE(st.load());
  const auto list = st.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ports, std::vector<int>{80});
  EXPECT_EQ(list[0].web, 80);
  EXPECT_TRUE(list[1].ports.empty());
  EXPECT_EQ(list[1].web, 0);
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(list[2].ports, std::vector<int>{22});
  EXPECT_EQ(list[2].web, 0);
  EXPECT_EQ(text(), stored);  // rewritten only by the next change
  st.bump();
  EXPECT_NE(text().find("\"ports\": [\n        80\n      ],\n      \"web\": 80"), std::string::npos) << text();
}

TEST_F(ShareStoreTest, DamagedFileIsSetAsideAndTheStoreStartsEmpty) {
  for (std::string_view bad : {"{not json", R"({"rev":"x"})", R"({"shares":[{"ports":"80"}]})", "[1,2]"}) {
    write(bad);
    ShareStore st(file());
    auto r = st.load();
    EXPECT_FALSE(r) << bad;
    EXPECT_TRUE(st.list().empty());
    EXPECT_EQ(st.rev(), 0);
    EXPECT_FALSE(fs::exists(file())) << bad;
  }
  // Nothing is lost: each damaged copy has a name of its own.
  auto kept = util::read_file(dir / "data" / "shares.json.bad");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "{not json");
  EXPECT_EQ(*util::read_file(dir / "data" / "shares.json.bad.3"), "[1,2]");
}

TEST_F(ShareStoreTest, UnreadableFileIsReturnedAndLeftInPlace) {
  fs::create_directories(file());  // a folder where the file should be
  ShareStore st(file());
  EXPECT_FALSE(st.load());
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(ShareStoreTest, FailedSaveKeepsTheChangeInMemory) {
  fs::create_directories(dir / "data");
  fs::create_directories(file().string() + ".tmp");  // the write cannot happen
  ShareStore st(file());
  ASSERT_TRUE(st.load());
  EXPECT_FALSE(st.add(folder("s_1", 1)));
  EXPECT_EQ(st.list().size(), 1u);
  EXPECT_EQ(st.rev(), 1);
  st.bump();  // ignored failure
  EXPECT_EQ(st.rev(), 2);
  EXPECT_TRUE(st.remove("s_1"));
  EXPECT_TRUE(st.list().empty());
}

}  // namespace
}  // namespace kb::node
