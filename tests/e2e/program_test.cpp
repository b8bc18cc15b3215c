// The program as a user starts it: a process with its flags and environment, watched
// through its data folder, its exit code and its local HTTP answers.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/util/sys/files.hpp"
#include "tests/e2e/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kb::e2e;

class Program : public testing::Test, public Instance {};

TEST_F(Program, FirstStartMakesThePrivateFolderAndSigtermCleansUp) {
  const pid_t pid = spawn({});
  auto token = wait_ready();
  ASSERT_TRUE(token) << "the program never answered /api/ping";
  EXPECT_EQ(mode_of(data), 0700u);
  for (auto name : {"ui.json", "kitebarrow.key", "settings.json"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(data / name));
    EXPECT_EQ(mode_of(data / name), 0600u);
  }
  EXPECT_EQ(state(*token)["platform"], "linux");
  ::kill(pid, SIGTERM);
  auto code = wait_exit(pid);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(data / "ui.json"));
  EXPECT_TRUE(fs::exists(data / "kitebarrow.key")) << "the identity stays";
}

TEST_F(Program, SecondStartHandsTheLinkOverAndExits) {
  const pid_t first = spawn({});
  auto token = wait_ready();
  ASSERT_TRUE(token);
  const std::string link = "fernhold://pair?v=2&id=12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA&t=abc";
  const auto before = kb::util::read_file(data / "ui.json");
  ASSERT_TRUE(before);
  // The second start takes no flags: it finds the first through ui.json.
  const pid_t second = spawn({link}, false);
  auto code = wait_exit(second);
  ASSERT_TRUE(code) << "the second start did not exit";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(kb::util::read_file(data / "ui.json").value_or(""), *before) << "the second start left ui.json alone";
  auto s = state(*token);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["pending"]["link"], link);
  stop(first);
}

// The connections the first instance closed linger on its port for a while.
TEST_F(Program, StartsAgainOnTheSameUiPortRightAfterQuitting) {
  const pid_t first = spawn({});
  ASSERT_TRUE(wait_ready());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(state().is_object());
  stop(first);
  const pid_t again = spawn({});
  ASSERT_TRUE(wait_ready()) << stderr_text();
  stop(again);
}

TEST_F(Program, StaleUiJsonOfADeadInstanceIsIgnored) {
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  const PortHolder dead;  // a port nobody answers HTTP on
  ASSERT_TRUE(kb::util::write_file(
      data / "ui.json", R"({"port":)" + std::to_string(dead.port) + R"(,"token":"0123","pid":999999})", 0600));
  const pid_t pid = spawn({});
  auto token = wait_ready();
  ASSERT_TRUE(token) << "a stale ui.json kept the program from starting";
  EXPECT_NE(*token, "0123");
  stop(pid);
}

TEST_F(Program, TakenUiPortExitsWithOne) {
  const PortHolder taken;
  ui_port = taken.port;
  const pid_t pid = spawn({});
  auto code = wait_exit(pid);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(stderr_text().find("Local UI port: "), std::string::npos) << stderr_text();
  EXPECT_FALSE(fs::exists(data / "ui.json"));
}

TEST_F(Program, DamagedSettingsAreSetAside) {
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  ASSERT_TRUE(kb::util::write_file(data / "settings.json", "{not json", 0600));
  const pid_t pid = spawn({});
  ASSERT_TRUE(wait_ready());
  auto bad = kb::util::read_file(data / "settings.json.bad");
  ASSERT_TRUE(bad) << "the damaged file was not kept";
  EXPECT_EQ(*bad, "{not json");
  stop(pid);
}

TEST_F(Program, OldDataFolderIsMigrated) {
  const fs::path old = appdata / "Fernhold";
  fs::create_directories(old);
  ASSERT_TRUE(kb::util::write_file(old / "paired_peers.json", "[]", 0644));
  const pid_t pid = spawn({});
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(kb::util::read_file(data / "paired_peers.json").value_or(""), "[]");
  EXPECT_EQ(mode_of(data / "paired_peers.json"), 0600u) << "copies are private whatever the old rights";
  EXPECT_EQ(kb::util::read_file(data / ".migrated-from-Fernhold").value_or(""), old.string() + "\n");
  EXPECT_TRUE(fs::exists(old / "paired_peers.json")) << "the old folder stays as it was";
  EXPECT_FALSE(fs::exists(data.string() + ".migrating"));
  EXPECT_NE(stderr_text().find("migrated data from " + old.string() + " to " + data.string()), std::string::npos)
      << stderr_text();
  stop(pid);
}

// A copy that fails half way (the program may write no file larger than 1 MiB) leaves
// neither the new folder's files nor a staging folder, and the start goes on.
TEST_F(Program, FailedMigrationLeavesNothingBehind) {
  const fs::path old = appdata / "Fernhold";
  fs::create_directories(old);
  ASSERT_TRUE(kb::util::write_file(old / "paired_peers.json", "[]", 0600));
  ASSERT_TRUE(kb::util::write_file(old / "big.bin", std::string(2 << 20, 'x'), 0600));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const pid_t pid = spawn({});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(wait_ready()) << stderr_text();
  EXPECT_NE(stderr_text().find("data migration failed: "), std::string::npos) << stderr_text();
  EXPECT_FALSE(fs::exists(data.string() + ".migrating"));
  EXPECT_FALSE(fs::exists(data / "paired_peers.json"));
  EXPECT_FALSE(fs::exists(data / "big.bin"));
  EXPECT_FALSE(fs::exists(data / ".migrated-from-Fernhold"));
  EXPECT_TRUE(fs::exists(old / "big.bin")) << "the old folder stays as it was";
  stop(pid);
}

}  // namespace
