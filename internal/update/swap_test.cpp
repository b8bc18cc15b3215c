#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "internal/update/package.hpp"
#include "internal/update/testing/update_testing.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::update {
namespace {

// Runs a stand-in program and gives what it printed; "" when it does not start.
std::string run_stand_in(const std::filesystem::path& exe) {
  if (::access(exe.c_str(), X_OK) != 0) return "";
  FILE* p = ::popen(exe.c_str(), "r");
  if (!p) return "";
  char buf[64] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(buf, n);
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_dir("kb-swap");
    exe_ = dir_ / "kitebarrow";
    ASSERT_TRUE(util::write_file(exe_, "#!/bin/sh\necho old\n", 0700));
    ASSERT_TRUE(util::write_file(new_file(), "#!/bin/sh\necho new\n", 0700));
    ASSERT_TRUE(util::write_file(old(), "stale", 0600));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path new_file() const { return exe_.string() + ".new"; }
  std::filesystem::path old() const { return exe_.string() + ".old"; }

  // The real operations, with the chosen ones (numbered from 1 in the order called)
  // failing; `log` names each call.
  FileOps failing(std::set<int> fail_at, std::vector<std::string>& log) {
    auto real = system_file_ops();
    auto count = std::make_shared<int>(0);
    FileOps ops = real;
    ops.link = [=, &log](const std::filesystem::path& a, const std::filesystem::path& b) -> Result<void> {
      log.push_back("link");
      if (fail_at.count(++*count)) return fail("refused");
      return real.link(a, b);
    };
    ops.rename = [=, &log](const std::filesystem::path& a, const std::filesystem::path& b) -> Result<void> {
      log.push_back("rename " + a.filename().string() + " " + b.filename().string());
      if (fail_at.count(++*count)) return fail("refused");
      return real.rename(a, b);
    };
    return ops;
  }

  std::filesystem::path dir_;
  std::filesystem::path exe_;
};

TEST_F(SwapTest, EachStepFailing) {
  struct Case {
    const char* what;
    std::set<int> fail_at;
    const char* error;  // empty: success
    const char* runs;   // what the executable is afterwards
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"nothing fails", {}, "", "new\n", {"link", "rename kitebarrow.new kitebarrow"}},
      {"no hard links",
       {1},
       "",
       "new\n",
       {"link", "rename kitebarrow kitebarrow.old", "rename kitebarrow.new kitebarrow"}},
      {"the running program stays",
       {1, 2},
       "cannot rename the running program: refused",
       "old\n",
       {"link", "rename kitebarrow kitebarrow.old"}},
      {"the new one cannot go in",
       {2},
       "cannot put the new program in place: refused",
       "old\n",
       {"link", "rename kitebarrow.new kitebarrow", "rename kitebarrow.old kitebarrow"}},
      {"the new one cannot go in, no hard links",
       {1, 3},
       "cannot put the new program in place: refused",
       "old\n",
       {"link", "rename kitebarrow kitebarrow.old", "rename kitebarrow.new kitebarrow",
        "rename kitebarrow.old kitebarrow"}},
      {"and the rollback fails",
       {1, 3, 4},
       "cannot put the new program in place: refused",
       "",
       {"link", "rename kitebarrow kitebarrow.old", "rename kitebarrow.new kitebarrow",
        "rename kitebarrow.old kitebarrow"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::vector<std::string> log;
    const auto r = swap(exe_, new_file(), failing(c.fail_at, log));
    EXPECT_EQ(log, c.calls);
    if (!*c.error) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(util::read_file(old()).value(), "#!/bin/sh\necho old\n");
      EXPECT_FALSE(std::filesystem::exists(new_file()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
      EXPECT_EQ(r.error().is(kNotRestored), std::string(c.runs).empty());
    }
    EXPECT_EQ(run_stand_in(exe_), c.runs);
  }
}

TEST_F(SwapTest, RollbackIsOneRename) {
  ASSERT_TRUE(swap(exe_, new_file()));
  EXPECT_EQ(run_stand_in(exe_), "new\n");
  ASSERT_TRUE(rollback(exe_));
  EXPECT_EQ(run_stand_in(exe_), "old\n");
  EXPECT_FALSE(std::filesystem::exists(old()));
}

// A process killed at any step of the swap leaves a program that starts: the old one or
// the new one.
TEST_F(SwapTest, KilledAtEachStep) {
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    SetUp();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto real = system_file_ops();
      int calls = 0;
      auto stop_at = [&] {
        if (++calls == step) {
          (void)::write(pipe_fds[1], "s", 1);
          for (;;) ::pause();
        }
      };
      FileOps ops = real;
      ops.remove = [&](const std::filesystem::path& p) { stop_at(), real.remove(p); };
      ops.link = [&](const std::filesystem::path& a, const std::filesystem::path& b) {
        return stop_at(), real.link(a, b);
      };
      ops.rename = [&](const std::filesystem::path& a, const std::filesystem::path& b) {
        return stop_at(), real.rename(a, b);
      };
      ops.sync_dir = [&](const std::filesystem::path& d) { stop_at(), real.sync_dir(d); };
      (void)swap(exe_, new_file(), ops);
      (void)::write(pipe_fds[1], "d", 1);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char got = 0;
    ASSERT_EQ(::read(pipe_fds[0], &got, 1), 1);
    ::close(pipe_fds[0]);
    EXPECT_EQ(got, 's');
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto runs = run_stand_in(exe_);
    EXPECT_TRUE(runs == "old\n" || runs == "new\n") << runs;
  }
}

}  // namespace
}  // namespace kb::update
