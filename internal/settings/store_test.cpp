#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/settings/completion.hpp"
#include "internal/settings/settings.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::settings {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string read(const fs::path& p) {
  auto t = util::read_file(p);
  return t ? *t : "<unreadable>";
}

// A stand-in for the node's device-name cleaning: trimmed, "device" when empty.
std::string clean(std::string_view name) {
  const auto first = name.find_first_not_of(' ');
  if (first == std::string_view::npos) return "device";
  return std::string(name.substr(first, name.find_last_not_of(' ') - first + 1));
}

PairedHost host(std::string id) {
  PairedHost h;
  h.id = std::move(id);
  return h;
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  fs::path file() const { return data() / "settings.json"; }
  void write(std::string_view text) {
    fs::create_directories(data());
    std::ofstream(file()) << text;
  }

  winutil::test_support::TempDir tmp_;
};

TEST_F(StoreTest, FreshFolderIsCompletedAndWritten) {
  auto store = open(file());
  EXPECT_EQ(store->load_report().outcome, LoadReport::Outcome::missing);
  EXPECT_EQ(store->get(), Settings{});
  EXPECT_FALSE(fs::exists(file()));  // opening writes nothing

  ASSERT_TRUE(complete(*store, {data(), "sv", "  Kitchen PC ", clean}).has_value());
  const Settings s = store->get();
  EXPECT_EQ(s.role, "");
  EXPECT_FALSE(s.setup_done);
  EXPECT_EQ(s.lang, "sv");
  EXPECT_EQ(s.recv_dir, (data() / "received_files").native());
  EXPECT_EQ(s.device_name, "Kitchen PC");

  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(data() / "settings.json.tmp"));
  EXPECT_EQ(read(file()), encode(s));
  EXPECT_EQ(read(file()).back(), '}');  // no line break at the end
}

TEST_F(StoreTest, CompletionCases) {
  struct Case {
    Settings before;
    std::string ui_language;
    std::string host_name;
    Settings after;
  };
  Settings done;
  done.role = "host";
  done.setup_done = true;
  done.lang = "fi";
  done.recv_dir = "/recv";
  done.device_name = "Mine";
  Settings role_only = done;
  role_only.setup_done = false;
  Settings bad_lang = done;
  bad_lang.lang = "FI";
  Settings bad_lang_after = done;
  bad_lang_after.lang = "en";
  Settings no_name = done;
  no_name.device_name.clear();
  Settings no_name_after = done;
  no_name_after.device_name = "device";
  Settings remote = done;
  remote.role = "";
  remote.setup_done = false;
  const Case cases[] = {
      {done, "sv", "host", done},
      {role_only, "sv", "host", done},           // a chosen role finishes the set-up
      {bad_lang, "de", "host", bad_lang_after},  // "de" is not offered
      {no_name, "fi", "", no_name_after},        // no host name
      {remote, "fi", "h", remote},               // no role: set-up stays open
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    write(encode(c.before));
    auto store = open(file());
    ASSERT_TRUE(complete(*store, {data(), c.ui_language, c.host_name, clean}).has_value());
    EXPECT_EQ(store->get(), c.after) << encode(c.before);
    EXPECT_EQ(read(file()), encode(c.after));
  }
}

TEST_F(StoreTest, LoadsAndDropsUnknownKeysAtTheNextSave) {
  write(R"({"role": "host", "lang": "et", "future": [1, 2], "registeredExe": "C:\\x.exe"})");
  auto store = open(file());
  EXPECT_EQ(store->load_report().outcome, LoadReport::Outcome::loaded);
  EXPECT_EQ(store->get().role, "host");
  ASSERT_TRUE(store->update([](Settings& s) { s.theme = "light"; }).has_value());
  const std::string text = read(file());
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_NE(text.find("\"registeredExe\": \"C:\\\\x.exe\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"theme\": \"light\""), std::string::npos);
}

TEST_F(StoreTest, DamagedFileIsSetAside) {
  for (std::string_view damaged : {"{\"role\": \"host\",", "{\"hostOn\": \"yes\"}", "\x01\x02"}) {
    fs::remove_all(data());
    write(damaged);
    auto store = open(file());
    const auto& report = store->load_report();
    EXPECT_EQ(report.outcome, LoadReport::Outcome::set_aside) << damaged;
    EXPECT_EQ(report.set_aside_as, data() / "settings.json.bad");
    EXPECT_FALSE(report.error.message().empty());
    EXPECT_EQ(store->get(), Settings{});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read(data() / "settings.json.bad"), damaged);

    // The first save writes a new file and leaves the damaged one alone.
    ASSERT_TRUE(store->update([](Settings& s) { s.lang = "en"; }).has_value());
    EXPECT_EQ(store->get().lang, "en");
    EXPECT_EQ(read(data() / "settings.json.bad"), damaged);
    auto again = open(file());
    EXPECT_EQ(again->load_report().outcome, LoadReport::Outcome::loaded);
    EXPECT_EQ(again->get().lang, "en");
  }
}

TEST_F(StoreTest, UnreadableFileStartsEmpty) {
  fs::create_directories(file());  // a folder where the file should be
  auto store = open(file());
  EXPECT_EQ(store->load_report().outcome, LoadReport::Outcome::unreadable);
  EXPECT_EQ(store->get(), Settings{});
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(StoreTest, FailedSaveChangesNothingButStartDefaultsStay) {
  write(R"({"deviceName": "Den"})");
  auto store = open(file());
  fs::create_directory(data() / "settings.json.tmp");  // the write cannot happen
  const auto r = store->update([](Settings& s) {
    s.device_name = "Attic";
    s.hosts.push_back(host("a"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(store->get().device_name, "Den");
  EXPECT_TRUE(store->get().hosts.empty());
  EXPECT_EQ(read(file()), R"({"deviceName": "Den"})");

  // The start-up defaults are used all the same: they are derived again at every start.
  EXPECT_FALSE(complete(*store, {data(), "fi", "h", clean}).has_value());
  EXPECT_EQ(store->get().lang, "fi");
  EXPECT_EQ(store->get().recv_dir, (data() / "received_files").native());
  EXPECT_EQ(read(file()), R"({"deviceName": "Den"})");
}

TEST_F(StoreTest, OpeningRemovesTheTemporaryFileOfAnInterruptedSave) {
  write(R"({"deviceName": "Den"})");
  std::ofstream(data() / "settings.json.tmp") << R"({"deviceName": "Att)";
  auto store = open(file());
  EXPECT_FALSE(fs::exists(data() / "settings.json.tmp"));
  EXPECT_EQ(store->get().device_name, "Den");
}

TEST_F(StoreTest, GetGivesACopy) {
  auto store = open(file());
  ASSERT_TRUE(store->update([](Settings& s) { s.hosts.push_back(host("a")); }).has_value());
  Settings copy = store->get();
  copy.hosts[0].name = "changed";
  copy.hosts.push_back(host("b"));
  EXPECT_EQ(store->get().hosts.size(), 1u);
  EXPECT_EQ(store->get().hosts[0].name, "");
}

TEST_F(StoreTest, UpdatesNeverInterleave) {
  auto store = open(file());
  constexpr int kPerThread = 40;
  // Each change moves two fields together; a reader must never see one without the other.
  const auto writer = [&](const std::string& tag) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(store
                      ->update([&](Settings& s) {
                        s.hosts.push_back(host(tag + std::to_string(i)));
                        s.max_file_mb = static_cast<std::int64_t>(s.hosts.size());
                      })
                      .has_value());
    }
  };
  std::atomic<bool> done{false};
  bool torn = false;
  std::thread reader([&] {
    while (!done.load()) {
      const Settings s = store->get();
      if (s.max_file_mb != static_cast<std::int64_t>(s.hosts.size())) torn = true;
    }
  });
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  const Settings s = store->get();
  EXPECT_EQ(s.hosts.size(), 2u * kPerThread);
  EXPECT_EQ(s.max_file_mb, 2 * kPerThread);
  // The file holds the last state, and every change made it in.
  auto reread = open(file());
  EXPECT_EQ(reread->get(), s);
}

TEST_F(StoreTest, UpdateInterval) {
  auto store = open(file());
  const std::pair<std::string_view, std::string_view> steps[] = {
      {"6h", "6h"}, {"2h", "6h"}, {"off", "off"}, {"", "off"}, {"24H", "off"}, {"1h", "1h"}, {"24h", "24h"},
  };
  for (const auto& [value, want] : steps) {
    set_update_every(*store, value);
    EXPECT_EQ(store->get().update_every, want) << value;
  }
}

}  // namespace
}  // namespace kb::settings
