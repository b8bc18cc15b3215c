#include "app/files/download_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;

// Sets HOME for one test and puts the old value back.
struct HomeVar {
  explicit HomeVar(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) saved = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeVar() {
    if (saved) {
      ::setenv("HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved;
};

TEST(DownloadDir, SettingElseKitebarrowUnlessOnlyFernholdExists) {
  winutil::test_support::TempDir home;
  HomeVar env(home.path());
  const auto downloads = home.path() / "Downloads";
  const struct {
    const char* what;
    std::string setting;
    std::vector<std::string> folders;  // made under Downloads
    bool kitebarrow_file;              // "Kitebarrow" is a plain file
    fs::path want;
  } cases[] = {
      {"setting", "/data/dl", {"Fernhold"}, false, "/data/dl"},
      {"neither folder", "", {}, false, downloads / "Kitebarrow"},
      {"Fernhold only", "", {"Fernhold"}, false, downloads / "Fernhold"},
      {"both", "", {"Fernhold", "Kitebarrow"}, false, downloads / "Kitebarrow"},
      {"Kitebarrow is a file", "", {"Fernhold"}, true, downloads / "Fernhold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(downloads, ec);
    bool made = c.kitebarrow_file;
    for (const auto& f : c.folders) {
      fs::create_directories(downloads / f);
      made = made || f == "Kitebarrow";
    }
    if (c.kitebarrow_file) ASSERT_TRUE(util::write_file(downloads / "Kitebarrow", "x", 0600));
    settings::Settings s;
    s.download_dir = c.setting;
    EXPECT_EQ(download_dir(s), c.want.string());
    EXPECT_EQ(fs::exists(downloads / "Kitebarrow"), made) << "nothing is made";
  }
}

}  // namespace
}  // namespace kb::app
