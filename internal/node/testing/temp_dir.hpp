// A fresh folder for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/util/sys/files.hpp"

namespace kb::node::testing {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "kb_node_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
};

// The permission bits of a path itself (links are not followed).
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file's bytes, or "<unreadable>".
inline std::string file_bytes(const std::filesystem::path& p) {
  auto r = util::read_file(p);
  return r ? *r : "<unreadable>";
}

}  // namespace kb::node::testing
