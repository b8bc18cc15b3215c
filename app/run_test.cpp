#include "app/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/instance/ui_info.hpp"
#include "app/testing/fake_instance.hpp"
#include "app/version.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/winutil/desktop_entry.hpp"
#include "internal/winutil/testing/fake_platform.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using test_support::FakeInstance;
using winutil::FakePlatform;
using winutil::test_support::TempDir;

// One run of the program against a fake platform with a data base of its own.
struct Run : testing::Test {
  TempDir base;
  fs::path data = base.path() / "Kitebarrow";
  FakePlatform platform;

  void SetUp() override {
    platform.answer([this](winutil::FakeAnswers& a) { a.data_base = base.path(); });
  }
  std::string err;
  // Filled while the program runs, before it quits.
  std::vector<LogLine> logs;
  std::optional<UiInfo> info_running;
  std::optional<PendingLink> pending;
  std::string token;

  RunEnv env() {
    RunEnv e;
    e.platform = &platform;
    e.env = {[](std::string_view) { return std::nullopt; }, [](std::string_view) {}};
    e.pid = 4321;
    e.write_err = [this](std::string_view s) { err += s; };
    e.handle_signals = false;
    // No nft here: every check gives "na".
    e.firewall.run = [](const std::vector<std::string>&, std::string_view,
                        std::chrono::milliseconds) -> Result<firewall::Ran> { return fail("no programs"); };
    e.firewall.find_program = [](std::string_view) { return std::optional<std::string>(); };
    e.firewall.elevated = [] { return true; };
    e.on_running = [this](App& app) {
      logs = app.logs();
      info_running = read_ui_info(data / "ui.json");
      pending = app.pending();
      token = app.token();
      app.request_quit();
    };
    return e;
  }
  int start(std::vector<std::string> args) { return run(args, env()); }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l.text);
    return out;
  }
  const LogLine* find_key(std::string_view key) const {
    for (const auto& l : logs) {
      if (l.key == key) return &l;
    }
    return nullptr;
  }
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const auto& c : platform.calls("MessageBox")) {
      EXPECT_EQ(c.args.at(0), "Kitebarrow");
      out.push_back(c.args.at(1));
    }
    return out;
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(Run, FirstStartRecordsUiJsonLogsStartAndCleansUpOnQuit) {
  ASSERT_EQ(start({"-no-browser", "-register=false"}), 0);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(data / "kitebarrow.key"), 0600u);

  ASSERT_TRUE(info_running);
  EXPECT_EQ(info_running->token, token);
  EXPECT_EQ(info_running->pid, 4321);
  EXPECT_GT(info_running->port, 0);
  const LogLine* started = find_key("ev.start");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->kind, "info");
  EXPECT_EQ(started->text, "Kitebarrow " + std::string(kVersion) + ", UI http://127.0.0.1:" +
                               std::to_string(info_running->port) + ", data " + data.string());
  for (const auto& t : texts()) EXPECT_EQ(t.find(token), std::string::npos) << "token logged: " << t;
  EXPECT_TRUE(platform.calls("shellOpen").empty());
  EXPECT_FALSE(fs::exists(data / "ui.json"));
}

TEST_F(Run, OpensTheInterfaceWithTheTokenUnlessSuppressed) {
  ASSERT_EQ(start({"-register=false"}), 0);
  const auto opened = platform.calls("shellOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args.at(0), "http://127.0.0.1:" + std::to_string(info_running->port) + "/?t=" + token);
}

TEST_F(Run, QuitLeavesANewerInstancesUiJson) {
  RunEnv e = env();
  e.on_running = [this](App& app) {
    ASSERT_TRUE(write_ui_info(data / "ui.json", {1, "someone-else", 2}));
    app.request_quit();
  };
  ASSERT_EQ(run({"-no-browser", "-register=false"}, e), 0);
  EXPECT_EQ(read_ui_info(data / "ui.json")->token, "someone-else");
}

TEST_F(Run, StaleUiJsonIsReplaced) {
  ASSERT_TRUE(util::make_dir_all(data));
  int closed_port;
  {
    FakeInstance gone(200);
    closed_port = gone.port();
  }
  ASSERT_TRUE(write_ui_info(data / "ui.json", {closed_port, "dead", 1}));
  ASSERT_EQ(start({"-no-browser", "-register=false"}), 0);
  ASSERT_TRUE(info_running);
  EXPECT_EQ(info_running->token, token);
}

TEST_F(Run, HandsOverToTheRunningInstanceAndExits) {
  ASSERT_TRUE(util::make_dir_all(data));
  FakeInstance running(200);
  ASSERT_TRUE(write_ui_info(data / "ui.json", {running.port(), "live", 9}));
  bool built = false;
  RunEnv e = env();
  e.on_running = [&](App& app) {
    built = true;
    app.request_quit();
  };
  EXPECT_EQ(run({"fernhold://pair?one", "-no-browser", "FERNHOLD://pair?Two"}, e), 0);
  EXPECT_FALSE(built);
  ASSERT_EQ(running.seen().size(), 2u);
  EXPECT_EQ(running.seen()[1].body, R"({"link":"FERNHOLD://pair?Two"})");
  EXPECT_EQ(read_ui_info(data / "ui.json")->token, "live");
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}

TEST_F(Run, BadFlagPrintsUsageAndExits2) {
  EXPECT_EQ(start({"-nope"}), 2);
  EXPECT_NE(err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(err.find("Usage of kitebarrow:"), std::string::npos);
  EXPECT_EQ(start({"-h"}), 0);
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Run, FirewallHelperModeRunsNothingElse) {
  EXPECT_EQ(start({"-no-browser", "--setup-firewall=Private"}), 2);
  EXPECT_EQ(start({"--setup-firewall=remove"}), 4);  // the fake knows no executable
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(platform.calls("data_base").empty());
}

TEST_F(Run, FatalStartFailuresShowAMessageAndExit1) {
  // The data folder cannot be made: a file is in the way.
  ASSERT_TRUE(util::write_file(base.path() / "blocker", "x"));
  EXPECT_EQ(start({"-data", (base.path() / "blocker" / "sub").string()}), 1);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_FALSE(boxes()[0].empty());

  // The identity key exists but does not parse: it is never replaced.
  platform.clear_calls();
  ASSERT_TRUE(util::make_dir_all(data));
  ASSERT_TRUE(util::write_file(data / "kitebarrow.key", "not a key"));
  EXPECT_EQ(start({"-no-browser"}), 1);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_TRUE(boxes()[0].starts_with("Kitebarrow could not start:\nidentity key: ")) << boxes()[0];
  EXPECT_EQ(*util::read_file(data / "kitebarrow.key"), "not a key");
  fs::remove(data / "kitebarrow.key");

  // The UI port is taken.
  platform.clear_calls();
  FakeInstance holder(200);
  EXPECT_EQ(start({"-no-browser", "-register=false", "-ui-port", std::to_string(holder.port())}), 1);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_TRUE(boxes()[0].starts_with("Local UI port: ")) << boxes()[0];
  EXPECT_FALSE(fs::exists(data / "ui.json"));
}

TEST_F(Run, CommandLineLinkBecomesPendingOrIsRejected) {
  ASSERT_EQ(start({"-no-browser", "-register=false", "fernhold://pair?v=2&id=garbage"}), 0);
  EXPECT_FALSE(pending);
  const LogLine* rejected = find_key("ev.pairfail");
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->kind, "error");
  EXPECT_TRUE(rejected->text.starts_with("Pairing link rejected: ")) << rejected->text;
}

TEST_F(Run, RegistersTheLinkHandlerOnlyWhenTheCommandDiffers) {
  const fs::path exe = base.path() / "bin" / "kitebarrow";
  platform.answer([&](winutil::FakeAnswers& a) { a.executable = exe; });
  ASSERT_EQ(start({"-no-browser"}), 0);
  ASSERT_EQ(platform.calls("RegisterProtocol").size(), 1u);
  const LogLine* reg = find_key("ev.reglink");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->text, "Registered fernhold:// links for this user");

  // Now registered (the fake keeps the command): nothing more to do.
  platform.clear_calls();
  ASSERT_EQ(start({"-no-browser"}), 0);
  EXPECT_TRUE(platform.calls("RegisterProtocol").empty());
  EXPECT_EQ(platform.answers().registered_command, winutil::protocol_command(exe.string()));

  platform.answer([](winutil::FakeAnswers& a) {
    a.registered_command = "\"/elsewhere\" \"%1\"";
    a.register_error = Error("no xdg-mime");
  });
  ASSERT_EQ(start({"-no-browser"}), 0);
  const auto all = texts();
  EXPECT_NE(std::ranges::find(all, "Could not register fernhold:// links: no xdg-mime"), all.end());
}

TEST_F(Run, MigratesTheOldFolderWhateverTheDataFlagSays) {
  ASSERT_TRUE(util::make_dir_all(base.path() / "Fernhold"));
  ASSERT_TRUE(util::write_file(base.path() / "Fernhold" / "messages.json", "[]"));
  ASSERT_EQ(start({"-no-browser", "-register=false", "-data", (base.path() / "elsewhere").string()}), 0);
  EXPECT_TRUE(fs::exists(data / "messages.json"));
  EXPECT_NE(err.find("migrated data from "), std::string::npos);
  EXPECT_TRUE(fs::exists(base.path() / "elsewhere" / "settings.json"));
}

}  // namespace
}  // namespace kb::app
