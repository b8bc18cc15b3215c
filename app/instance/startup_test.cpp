#include "app/instance/startup.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/node/migrate.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/fake_platform.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using winutil::FakePlatform;
using winutil::test_support::TempDir;

struct FakeEnv {
  std::map<std::string, std::string, std::less<>> vars;
  EnvAccess access() {
    return {[this](std::string_view n) -> std::optional<std::string> {
              auto it = vars.find(n);
              if (it == vars.end()) return std::nullopt;
              return it->second;
            },
            [this](std::string_view n) { vars.erase(std::string(n)); }};
  }
};

TEST(WaitPid, WaitsOnlyForAnotherPositivePidAndAlwaysRemovesTheVariable) {
  constexpr int self = 4242;
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"1234", 1234},        {"4242", std::nullopt}, {"0", std::nullopt},   {"-5", std::nullopt},
      {"abc", std::nullopt}, {"12x", std::nullopt},  {" 12", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    FakeEnv env;
    env.vars["KITEBARROW_WAITPID"] = value;
    FakePlatform p;
    EXPECT_EQ(wait_for_replaced(env.access(), self, p), want);
    EXPECT_FALSE(env.vars.contains("KITEBARROW_WAITPID"));
    const auto waits = p.calls("wait_process");
    ASSERT_EQ(waits.size(), want ? 1u : 0u);
    if (want) {
      EXPECT_EQ(waits[0].args, (std::vector<std::string>{value, "25000"}));
    }
  }
}

TEST(WaitPid, NoVariableNoWait) {
  FakeEnv env;
  FakePlatform p;
  EXPECT_EQ(wait_for_replaced(env.access(), 1, p), std::nullopt);
  EXPECT_TRUE(p.calls("wait_process").empty());
}

TEST(CleanupOld, RemovesTheThreeLeftoversAndRetriesAFileThatStays) {
  TempDir dir;
  const auto exe = dir.path() / "kitebarrow";
  for (auto name : {"kitebarrow.old", "kitebarrow.new", "Kitebarrow.update.zip", "kitebarrow", "other.zip"}) {
    ASSERT_TRUE(util::write_file(dir.path() / name, "x"));
  }
  int pauses = 0;
  cleanup_old(exe, [&] { ++pauses; });
  EXPECT_EQ(pauses, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "kitebarrow.old"));
  EXPECT_FALSE(fs::exists(dir.path() / "kitebarrow.new"));
  EXPECT_FALSE(fs::exists(dir.path() / "Kitebarrow.update.zip"));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(dir.path() / "other.zip"));

  // A non-empty folder in the way cannot be removed: 20 attempts, 19 pauses between.
  fs::create_directories(dir.path() / "kitebarrow.old" / "inner");
  cleanup_old(exe, [&] { ++pauses; });
  EXPECT_EQ(pauses, 19);
}

// At start the same removals run in the background: off the caller, on the worker pool.
TEST(CleanupOld, InTheBackgroundOnTheWorkerPool) {
  TempDir dir;
  const auto exe = dir.path() / "kitebarrow";
  for (auto name : {"kitebarrow.old", "kitebarrow.new", "Kitebarrow.update.zip", "kitebarrow"}) {
    ASSERT_TRUE(util::write_file(dir.path() / name, "x"));
  }
  asio::io_context io;
  util::WorkerPool workers(1);
  start_cleanup_old(exe, io.get_executor(), workers);
  EXPECT_TRUE(fs::exists(dir.path() / "kitebarrow.old")) << "nothing removed before the io_context runs";
  io.run();  // returns once the background task has ended
  EXPECT_FALSE(fs::exists(dir.path() / "kitebarrow.old"));
  EXPECT_FALSE(fs::exists(dir.path() / "kitebarrow.new"));
  EXPECT_FALSE(fs::exists(dir.path() / "Kitebarrow.update.zip"));
  EXPECT_TRUE(fs::exists(exe));

  // After the pool's shutdown nothing is tried, and the task still ends.
  ASSERT_TRUE(util::write_file(dir.path() / "kitebarrow.old", "x"));
  workers.shutdown();
  io.restart();
  start_cleanup_old(exe, io.get_executor(), workers);
  io.run();
  EXPECT_TRUE(fs::exists(dir.path() / "kitebarrow.old"));
}

TEST(DataDir, DefaultUnderBaseOrInTheWorkingFolder) {
  EXPECT_EQ(default_data_dir("/home/u/.local/share"), fs::path("/home/u/.local/share/Kitebarrow"));
  EXPECT_EQ(default_data_dir(""), fs::path("Kitebarrow"));
}

TEST(Migration, FillsTheDefaultFolderOnceFromTheOldOne) {
  TempDir base;
  ASSERT_TRUE(util::make_dir_all(base.path() / "Fernhold"));
  ASSERT_TRUE(util::write_file(base.path() / "Fernhold" / "settings.json", "{}"));
  std::string err;
  migrate_default(base.path(), [&](std::string_view s) { err += s; });
  EXPECT_TRUE(fs::exists(base.path() / "Kitebarrow" / "settings.json"));
  EXPECT_TRUE(fs::exists(base.path() / "Kitebarrow" / node::kMigratedMarker));
  EXPECT_EQ(err, "migrated data from " + (base.path() / "Fernhold").string() + " to " +
                     (base.path() / "Kitebarrow").string() + "\n");

  // The new folder exists now: nothing more happens.
  err.clear();
  ASSERT_TRUE(util::write_file(base.path() / "Fernhold" / "late.json", "{}"));
  migrate_default(base.path(), [&](std::string_view s) { err += s; });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(base.path() / "Kitebarrow" / "late.json"));
}

TEST(Migration, NoBaseNoMigration) {
  std::string err;
  migrate_default("", [&](std::string_view s) { err += s; });
  EXPECT_EQ(err, "");
}

TEST(FirewallHelper, ExitCodes) {
  FakePlatform with_exe;
  with_exe.answer([](winutil::FakeAnswers& a) { a.executable = fs::path("/opt/kitebarrow"); });
  FakePlatform without_exe;
  // Root, and nft lists a ruleset with no filtering chain ("na").
  std::vector<std::vector<std::string>> ran;
  firewall::System sys;
  sys.elevated = [] { return true; };
  sys.find_program = [](std::string_view name) -> std::optional<std::string> { return "/sbin/" + std::string(name); };
  sys.run = [&ran](const std::vector<std::string>& argv, std::string_view,
                   std::chrono::milliseconds) -> Result<firewall::Ran> {
    ran.push_back(argv);
    return firewall::Ran{0, R"({"nftables": [{"metainfo": {"json_schema_version": 1}}]})"};
  };
  EXPECT_EQ(firewall_helper("Private", 4001, with_exe, sys), 2);
  EXPECT_EQ(firewall_helper("", 4001, with_exe, sys), 2);
  EXPECT_EQ(firewall_helper("private", std::nullopt, with_exe, sys), 2);  // a --port that is no port
  EXPECT_EQ(firewall_helper("private", 4001, without_exe, sys), 4);
  EXPECT_TRUE(ran.empty());
  // Nothing filters here: removing agrees, allowing does not.
  EXPECT_EQ(firewall_helper("remove", 4001, with_exe, sys), 0);
  EXPECT_EQ(firewall_helper("public", 4001, with_exe, sys), 4);
  sys.elevated = [] { return false; };
  EXPECT_EQ(firewall_helper("public", 4001, with_exe, sys), 3);
}

}  // namespace
}  // namespace kb::app
