#include "app/chat/chat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* kPeerA = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
constexpr const char* kPeerB = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

ChatMsg in(std::string peer, std::string text, std::int64_t time, std::string name = "") {
  return {.id = "",
          .peer = std::move(peer),
          .name = std::move(name),
          .dir = "in",
          .text = std::move(text),
          .time = time,
          .read = false,
          .state = "",
          .error = ""};
}

struct ChatFile : testing::Test {
  winutil::test_support::TempDir dir;
  fs::path file = dir.path() / kMessagesFile;
  std::chrono::system_clock::time_point clock = util::from_unix_millis(1'700'000'000'000);
  ChatStore store{file, [this] { return clock; }};

  std::string text() { return util::read_file(file).value_or("<none>"); }
};

TEST_F(ChatFile, StoresRecordsInTheirFileFormat) {
  const auto a = store.add(in(kPeerA, "hi <b>", 0, "Den")).value();
  EXPECT_EQ(a.id.size(), 12u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos) << a.id;
  EXPECT_EQ(a.time, 1'700'000'000'000) << "a zero time is the time of storing";
  const auto b = store
                     .add({.id = "0123456789ab",
                           .peer = kPeerB,
                           .name = "",
                           .dir = "out",
                           .text = "no",
                           .time = 5,
                           .read = true,
                           .state = "failed",
                           .error = "connect failed"})
                     .value();
  EXPECT_EQ(b.time, 5);
  EXPECT_NE(store.add(in(kPeerA, "x", 1))->id, a.id);

  const std::string want =
      "[\n {\n  \"id\": \"" + a.id + "\",\n  \"peer\": \"" + kPeerA +
      "\",\n  \"name\": \"Den\",\n  \"dir\": \"in\",\n  \"text\": \"hi \\u003cb\\u003e\",\n"
      "  \"time\": 1700000000000,\n  \"read\": false\n },\n {\n  \"id\": \"0123456789ab\",\n"
      "  \"peer\": \"" +
      kPeerB +
      "\",\n  \"name\": \"\",\n  \"dir\": \"out\",\n  \"text\": \"no\",\n"
      "  \"time\": 5,\n  \"read\": true,\n  \"state\": \"failed\",\n  \"error\": \"connect failed\"\n },";
  EXPECT_TRUE(text().starts_with(want)) << text();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second store reads back what the first wrote.
  ChatStore again(file, {});
  again.load();
  EXPECT_EQ(again.snapshot(), store.snapshot());
}

TEST_F(ChatFile, KeepsTheNewest500AcrossConversations) {
  std::deque<ChatMsg> full;
  for (int i = 0; i < 500; ++i) full.push_back(in(i % 2 ? kPeerA : kPeerB, std::to_string(i), i + 1));
  ASSERT_TRUE(util::write_file(file, encode_messages(full)));
  store.load();
  ASSERT_EQ(store.snapshot(), full);
  ASSERT_TRUE(store.add(in(kPeerA, "500", 501)));
  const auto all = store.snapshot();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().text, "1") << "the oldest message of any peer goes first";
  EXPECT_EQ(all.back().text, "500");
  ChatStore reread(file, {});
  reread.load();
  EXPECT_EQ(reread.snapshot(), all);
}

TEST_F(ChatFile, MarksReadPerPeerOrAllAndSavesOnlyChanges) {
  ASSERT_TRUE(store.add(in(kPeerA, "a1", 1)));
  ASSERT_TRUE(store.add(in(kPeerB, "b1", 2)));
  ASSERT_TRUE(store.add({.id = "",
                         .peer = kPeerA,
                         .name = "",
                         .dir = "out",
                         .text = "r",
                         .time = 3,
                         .read = true,
                         .state = "sent",
                         .error = ""}));
  ASSERT_TRUE(store.add(in(kPeerB, "b2", 4)));

  EXPECT_TRUE(store.mark_read(kPeerB).value());
  for (const auto& m : store.snapshot()) EXPECT_EQ(m.read, m.peer == kPeerB || m.dir == "out") << m.text;
  // Nothing left to mark for B: the file is not written again.
  fs::remove(file);
  EXPECT_FALSE(store.mark_read(kPeerB).value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store.mark_read("12D3KooWNobody").value());

  EXPECT_TRUE(store.mark_read("").value()) << "an empty peer marks every conversation";
  for (const auto& m : store.snapshot()) EXPECT_TRUE(m.read) << m.text;
  ChatStore reread(file, {});
  reread.load();
  EXPECT_EQ(reread.snapshot(), store.snapshot());
}

TEST_F(ChatFile, FailedSaveChangesNeitherListNorFile) {
  ASSERT_TRUE(store.add(in(kPeerA, "first", 1)));
  const std::string before = text();
  // A folder where the temporary file goes makes the next writes fail.
  const fs::path tmp = fs::path(file).concat(".tmp");
  fs::create_directory(tmp);
  EXPECT_FALSE(store.add(in(kPeerA, "second", 2)));
  EXPECT_FALSE(store.mark_read(kPeerA));
  ASSERT_EQ(store.snapshot().size(), 1u);
  EXPECT_FALSE(store.snapshot()[0].read);
  EXPECT_EQ(text(), before) << "the old file stays";
  fs::remove(tmp);
  ASSERT_TRUE(store.add(in(kPeerA, "third", 3)));
  ChatStore reread(file, {});
  reread.load();
  ASSERT_EQ(reread.snapshot().size(), 2u);
  EXPECT_EQ(reread.snapshot()[1].text, "third");
}

TEST_F(ChatFile, LoadsWhatDecodesAndSetsDamagedFilesAside) {
  {
    ChatStore none(file, {});
    none.load();
    EXPECT_TRUE(none.snapshot().empty()) << "no file: an empty history";
  }
  // Keys match without regard to letter case; unknown keys are ignored; null is none.
  ASSERT_TRUE(util::write_file(file, std::string(R"([{"ID":"aaaaaaaaaaaa","Peer":"p","dir":"in","text":"t",)"
                                                 R"("time":7,"read":true,"extra":1}])")));
  ChatStore good(file, {});
  good.load();
  ASSERT_EQ(good.snapshot().size(), 1u);
  EXPECT_EQ(good.snapshot()[0].id, "aaaaaaaaaaaa");
  EXPECT_EQ(good.snapshot()[0].peer, "p");
  EXPECT_TRUE(good.snapshot()[0].read);

  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> damaged{
      {"not json", "[{\"id\":"},
      {"an object", "{}"},
      {"a text in the list", R"(["x"])"},
      {"a field of the wrong type", R"([{"id":"a","time":"soon"}])"},
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i].name);
    ASSERT_TRUE(util::write_file(file, damaged[i].text));
    ChatStore s(file, [this] { return clock; });
    s.load();
    EXPECT_TRUE(s.snapshot().empty());
    EXPECT_FALSE(fs::exists(file));
    // Each damaged copy is kept; an earlier one is never replaced.
    fs::path kept = fs::path(file).concat(i == 0 ? ".bad" : ".bad." + std::to_string(i));
    EXPECT_EQ(util::read_file(kept).value_or(""), damaged[i].text);
    ASSERT_TRUE(s.add(in(kPeerA, "new", 1)));
    EXPECT_NE(text().find("new"), std::string::npos) << "the store works on after the damage";
  }
}

TEST(ChatThreads, GroupNameAndCountConversations) {
  std::deque<ChatMsg> msgs{
      in(kPeerA, "a1", 10, "Old"),
      in(kPeerB, "b1", 20),
      in(kPeerA, "a2", 30, "Newer"),
      in(kPeerA, "a3", 25, ""),
      {.id = "",
       .peer = kPeerB,
       .name = "",
       .dir = "out",
       .text = "r",
       .time = 40,
       .read = true,
       .state = "failed",
       .error = "x"},
      in("short", "s", 5),
  };
  msgs[1].read = true;
  const auto names = [](const std::string&) { return std::string(); };
  auto t = build_threads(msgs, names);
  ASSERT_EQ(t.threads.size(), 3u);
  EXPECT_EQ(t.unread, 4);
  EXPECT_EQ(t.threads[0].peer, kPeerB) << "newest conversation first";
  EXPECT_EQ(t.threads[0].name, "…" + std::string(kPeerB).substr(std::string(kPeerB).size() - 8));
  EXPECT_EQ(t.threads[0].unread, 0);
  EXPECT_EQ(t.threads[0].last, 40);
  EXPECT_EQ(t.threads[1].peer, kPeerA);
  EXPECT_EQ(t.threads[1].name, "Newer") << "the last non-empty stored name";
  EXPECT_EQ(t.threads[1].unread, 3);
  EXPECT_EQ(t.threads[1].last, 30) << "the newest time, not the last stored";
  ASSERT_EQ(t.threads[1].msgs.size(), 3u);
  EXPECT_EQ(t.threads[1].msgs[2].text, "a3") << "messages keep their stored order";
  EXPECT_EQ(t.threads[2].name, "short") << "ids of 8 characters or less stay whole";

  // The current name of a paired device or saved home wins over the stored ones.
  t = build_threads(msgs, [](const std::string& id) { return id == kPeerA ? std::string("Renamed") : std::string(); });
  EXPECT_EQ(t.threads[1].name, "Renamed");
  EXPECT_EQ(t.threads[1].msgs[0].name, "Old") << "stored records keep their name";

  const Json j = to_json(t.threads[0]);
  EXPECT_EQ(j.dump(), Json::parse(j.dump()).dump());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"peer", "name", "msgs", "unread", "last"}));
  EXPECT_FALSE(j["msgs"][0].contains("state")) << "received messages carry no state";
  EXPECT_EQ(j["msgs"][1]["state"], "failed");

  EXPECT_TRUE(build_threads({}, names).threads.empty());
}

}  // namespace
}  // namespace kb::app
