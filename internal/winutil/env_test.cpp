#include "internal/winutil/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::winutil {
namespace {

Env env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Env, DataBase) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{{"APPDATA", "/win/appdata"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/win/appdata"},
      {{{"APPDATA", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg"},
      {{{"XDG_DATA_HOME", "/xdg"}}, "/xdg"},
      // A relative XDG_DATA_HOME is invalid and ignored.
      {{{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", "relative"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_base_from(env_of(c.vars)).native(), c.want);
  }
  // The desktop's own data folder never follows APPDATA.
  EXPECT_EQ(xdg_data_home(env_of({{"APPDATA", "/win"}, {"HOME", "/home/u"}})).native(), "/home/u/.local/share");
}

TEST(Env, InterfaceLanguage) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{{"LANG", "fi_FI.UTF-8"}}, "fi"},
      {{{"LANG", "sv_FI.UTF-8@euro"}}, "sv"},
      {{{"LANG", "et_EE"}}, "et"},
      {{{"LANG", "de"}}, "de"},
      {{{"LANG", "EN_us"}}, "en"},
      {{{"LANG", "zh-Hans-CN"}}, "zh"},
      {{{"LANG", "fil_PH"}}, "fil"},
      // LC_ALL before LC_MESSAGES before LANG; an empty one is skipped.
      {{{"LC_ALL", "sv_SE"}, {"LC_MESSAGES", "fi_FI"}, {"LANG", "et_EE"}}, "sv"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "fi_FI"}, {"LANG", "et_EE"}}, "fi"},
      {{{"LC_MESSAGES", ""}, {"LANG", "et_EE"}}, "et"},
      // No language at all.
      {{{"LANG", "C"}}, ""},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      {{{"LC_ALL", "C"}, {"LANG", "fi_FI"}}, ""},
      {{{"LANG", "f1_FI"}}, ""},
      {{{"LANG", "_FI"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string vars;
    for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
    EXPECT_EQ(language_from(env_of(c.vars)), c.want) << vars;
  }
}

TEST(Env, FindProgram) {
  test_support::TempDir tmp;
  const auto make = [&](const std::string& rel, mode_t mode) {
    const auto p = tmp.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "";
    ::chmod(p.c_str(), mode);
  };
  make("a/tool", 0755);
  make("b/tool", 0755);
  make("a/plain", 0644);
  make("b/plain", 0755);
  std::filesystem::create_directories(tmp.path() / "a/dir");
  const std::string a = (tmp.path() / "a").native();
  const std::string b = (tmp.path() / "b").native();

  const Env env = env_of({{"PATH", "relative::" + a + ":" + b}});
  EXPECT_EQ(find_program("tool", env), tmp.path() / "a/tool");
  EXPECT_EQ(find_program("plain", env), tmp.path() / "b/plain");  // the first one is not executable
  EXPECT_EQ(find_program("dir", env), std::nullopt);
  EXPECT_EQ(find_program("missing", env), std::nullopt);
  EXPECT_EQ(find_program("a/tool", env_of({{"PATH", tmp.path().native()}})), std::nullopt);
  EXPECT_EQ(find_program("", env), std::nullopt);
  // Relative folders are never searched, even when the program is there.
  EXPECT_EQ(find_program("tool", env_of({{"PATH", "relative"}})), std::nullopt);
}

}  // namespace
}  // namespace kb::winutil
