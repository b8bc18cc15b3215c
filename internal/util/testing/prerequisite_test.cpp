#include "internal/util/testing/prerequisite.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace kb::util::testing {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Prerequisite, OnlyCiTrueRequiresThem) {
  const struct {
    std::optional<std::string> ci;
    bool required;
  } rows[] = {{"true", true}, {std::nullopt, false}, {"", false}, {"1", false}, {"TRUE", false}, {"false", false}};
  for (const auto& row : rows) {
    ScopedEnv ci("CI", row.ci);
    EXPECT_EQ(prerequisites_required(), row.required) << (row.ci ? *row.ci : "unset");
  }
}

void missing_zbarimg() { KB_SKIP_OR_FAIL("zbarimg is missing"); }

TEST(Prerequisite, MissingOneFailsUnderCiWithTheReason) {
  ScopedEnv ci("CI", "true");
  EXPECT_FATAL_FAILURE(missing_zbarimg(), "prerequisite missing (CI=true): zbarimg is missing");
  EXPECT_NONFATAL_FAILURE(case_prerequisite_missing("no IPv6 loopback here"),
                          "prerequisite missing (CI=true): no IPv6 loopback here");
}

TEST(Prerequisite, FindOnPathTakesTheFirstAbsoluteFolderThatHasIt) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / ("kb_find_on_path_" + std::to_string(::getpid()));
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  std::ofstream(root / "a" / "tool") << "#!/bin/sh\n";  // not executable
  std::ofstream(root / "b" / "tool") << "#!/bin/sh\n";
  ::chmod((root / "b" / "tool").c_str(), 0755);
  const std::string a = (root / "a").string(), b = (root / "b").string();
  const struct {
    std::string path;
    std::string want;
  } rows[] = {
      {a + ":" + b, b + "/tool"}, {"relative:" + b, b + "/tool"}, {"::" + b + ":", b + "/tool"}, {a, ""}, {"", ""},
  };
  for (const auto& row : rows) {
    ScopedEnv path("PATH", row.path);
    EXPECT_EQ(find_on_path("tool"), row.want) << row.path;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kb::util::testing
