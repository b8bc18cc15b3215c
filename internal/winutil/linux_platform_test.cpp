// The Linux platform layer over a recording runner: the argument vectors it builds, how
// it reads the answers, and the files it writes. No desktop tool ever runs here.
#include "internal/winutil/linux_platform.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "internal/util/sys/files.hpp"
#include "internal/winutil/desktop_entry.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

extern char** environ;

namespace kb::winutil {
namespace {

namespace fs = std::filesystem;

// Records every child it is asked for and answers by program name.
class RecordingRunner final : public Runner {
 public:
  struct Entry {
    std::vector<std::string> argv;
    bool detached = false;
    Capture capture = Capture::combined;
  };

  Result<RunResult> run(const std::vector<std::string>& argv, Capture capture) override {
    std::string name;
    {
      std::unique_lock lock(mu_);
      entries_.push_back({argv, false, capture});
      name = fs::path(argv.at(0)).filename();
      if (block_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !block_; });
      }
    }
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(name); it != answers_.end()) return it->second;
    return RunResult{};
  }

  Result<void> start_detached(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu_);
    entries_.push_back({argv, true, Capture::combined});
    return {};
  }

  void answer(const std::string& program, Result<RunResult> result) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(program, std::move(result));
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Makes the next run wait until release(); wait_entered() returns once it waits.
  void block() {
    std::lock_guard lock(mu_);
    block_ = true;
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    block_ = false;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool block_ = false;
  bool entered_ = false;
  std::vector<Entry> entries_;
  std::map<std::string, Result<RunResult>> answers_;
};

class LinuxPlatformTest : public ::testing::Test {
 protected:
  LinuxPlatformTest() {
    fs::create_directories(bin());
    for (const char* tool : {"zenity", "notify-send", "xdg-open", "xdg-mime", "gdbus"}) install(tool);
    vars_["PATH"] = bin().native();
    vars_["HOME"] = (tmp_.path() / "home").native();
    vars_["DISPLAY"] = ":0";
  }

  fs::path bin() const { return tmp_.path() / "bin"; }
  std::string tool(const char* name) const { return (bin() / name).native(); }
  // An executable file that is never run: the runner only records.
  void install(const char* name) {
    std::ofstream(bin() / name) << "";
    ::chmod((bin() / name).c_str(), 0755);
  }
  void uninstall(const char* name) { fs::remove(bin() / name); }

  LinuxPlatform make() {
    auto vars = vars_;
    LinuxOptions o;
    o.env = [vars](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    o.runner = runner_;
    o.write_stderr = [this](std::string_view s) { stderr_ += s; };
    return LinuxPlatform(std::move(o));
  }

  test_support::TempDir tmp_;
  std::map<std::string, std::string> vars_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::string stderr_;
};

using Argv = std::vector<std::string>;

TEST_F(LinuxPlatformTest, ToastPassesPlainTexts) {
  auto p = make();
  // The body's markup characters become entities; the title, which servers show as
  // plain text, goes as typed.
  ASSERT_TRUE(p.toast("Message from <b>Eve</b>", "-rf & 'quotes' \"too\"\n<i>line</i> &amp; two").has_value());
  const auto e = runner_->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].argv, (Argv{tool("notify-send"), "--app-name=Kitebarrow", "--", "Message from <b>Eve</b>",
                             "-rf &amp; 'quotes' \"too\"\n&lt;i&gt;line&lt;/i&gt; &amp;amp; two"}));
  EXPECT_EQ(e[0].capture, Capture::combined);
}

TEST_F(LinuxPlatformTest, ToastFailures) {
  runner_->answer("notify-send", RunResult{1, "\n  no notification server \n"});
  auto p = make();
  const auto failed = p.toast("t", "b");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "toast: no notification server");
  ASSERT_NE(failed.error().find_detail<ToastFailure>(), nullptr);
  EXPECT_EQ(failed.error().find_detail<ToastFailure>()->output, "\n  no notification server \n");

  runner_->answer("notify-send", std::unexpected(Error("cannot start")));
  const auto not_started = p.toast("t", "b");
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error().message(), "toast: ");

  uninstall("notify-send");
  const auto missing = p.toast("t", "b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "toast: ");
}

TEST_F(LinuxPlatformTest, MessageBox) {
  {
    auto p = make();
    p.message_box("Kitebarrow", "Kitebarrow could not start:\n<identity key>");
    EXPECT_EQ(stderr_, "Kitebarrow: Kitebarrow could not start:\n<identity key>\n");
    const auto e = runner_->entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].argv, (Argv{tool("zenity"), "--error", "--no-markup", "--title=Kitebarrow",
                               "--text=Kitebarrow could not start:\n<identity key>"}));
  }
  // Without a display only standard error gets the text.
  vars_.erase("DISPLAY");
  stderr_.clear();
  auto p = make();
  p.message_box("Kitebarrow", "Local UI port: in use");
  EXPECT_EQ(stderr_, "Kitebarrow: Local UI port: in use\n");
  EXPECT_EQ(runner_->entries().size(), 1u);
  vars_["WAYLAND_DISPLAY"] = "wayland-0";
  auto w = make();
  w.message_box("Kitebarrow", "x");
  EXPECT_EQ(runner_->entries().size(), 2u);
}

TEST_F(LinuxPlatformTest, PickFolderArgumentsAndAnswers) {
  const fs::path start = tmp_.path() / "start here";
  fs::create_directories(start);
  struct Case {
    std::string initial;
    std::string title;
    RunResult answer;
    Argv want_argv;
    std::optional<std::string> want;
  };
  const std::string zenity = tool("zenity");
  const Case cases[] = {
      {start.native(),
       "Choose",
       {0, "/home/u/Pictures\n"},
       {zenity, "--file-selection", "--directory", "--title=Choose", "--filename=" + start.native() + "/"},
       "/home/u/Pictures"},
      // A start folder that does not exist, and an empty title, are left out.
      {"/no/such/folder", "", {0, "/srv/a b\n"}, {zenity, "--file-selection", "--directory"}, "/srv/a b"},
      {"", "T", {1, ""}, {zenity, "--file-selection", "--directory", "--title=T"}, std::nullopt},
      {"", "T", {0, "\n"}, {zenity, "--file-selection", "--directory", "--title=T"}, std::nullopt},
      {"", "T", {5, "/x\n"}, {zenity, "--file-selection", "--directory", "--title=T"}, std::nullopt},
  };
  for (const auto& c : cases) {
    runner_ = std::make_shared<RecordingRunner>();
    runner_->answer("zenity", c.answer);
    auto p = make();
    EXPECT_EQ(p.pick_folder(c.initial, c.title), c.want) << c.initial;
    const auto e = runner_->entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].argv, c.want_argv);
    EXPECT_EQ(e[0].capture, Capture::stdout_only);
  }
}

TEST_F(LinuxPlatformTest, PickFolderLogsThroughTheHook) {
  runner_->answer("zenity", RunResult{0, "/home/u/\"odd\"\n"});
  auto p = make();
  std::vector<std::string> lines;
  p.pick_folder("", "T");  // no hook yet: nothing to see, nothing breaks
  p.set_log_hook([&](std::string_view m) { lines.emplace_back(m); });
  p.pick_folder("", "T");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"(result path="/home/u/\"odd\"")");

  vars_.erase("DISPLAY");
  auto headless = make();
  lines.clear();
  headless.set_log_hook([&](std::string_view m) { lines.emplace_back(m); });
  EXPECT_EQ(headless.pick_folder("", "T"), std::nullopt);
  EXPECT_EQ(runner_->entries().size(), 2u);  // no dialog was started
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LinuxPlatformTest, OnePickerAtATime) {
  runner_->answer("zenity", RunResult{0, "/chosen\n"});
  runner_->block();
  auto p = make();
  std::optional<std::string> first;
  std::thread t([&] { first = p.pick_folder("", "first"); });
  runner_->wait_entered();
  // While the first dialog is open a second call answers at once with nothing.
  EXPECT_EQ(p.pick_folder("", "second"), std::nullopt);
  runner_->release();
  t.join();
  EXPECT_EQ(first, "/chosen");
  EXPECT_EQ(runner_->entries().size(), 1u);
  // Once closed, the next call opens a dialog again.
  EXPECT_EQ(p.pick_folder("", "third"), "/chosen");
}

TEST_F(LinuxPlatformTest, OpenAndReveal) {
  const fs::path file = tmp_.path() / "dir with blank" / "file.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  auto p = make();
  const std::string open = tool("xdg-open");

  ASSERT_TRUE(p.shell_open("http://127.0.0.1:4321/?t=abc").has_value());
  ASSERT_TRUE(p.shell_open(file.parent_path().native()).has_value());
  ASSERT_TRUE(p.reveal_file(file.native()).has_value());
  // Revealing reports only a failure to start, so a missing file still opens its folder.
  ASSERT_TRUE(p.reveal_file((tmp_.path() / "gone" / "x.bin").native()).has_value());
  ASSERT_TRUE(p.reveal_file((file.parent_path() / "").native()).has_value());

  const auto e = runner_->entries();
  ASSERT_EQ(e.size(), 5u);
  for (const auto& x : e) EXPECT_TRUE(x.detached);
  EXPECT_EQ(e[0].argv, (Argv{open, "http://127.0.0.1:4321/?t=abc"}));
  EXPECT_EQ(e[1].argv, (Argv{open, file.parent_path().native()}));
  EXPECT_EQ(e[2].argv, (Argv{open, file.parent_path().native()}));
  EXPECT_EQ(e[3].argv, (Argv{open, (tmp_.path() / "gone").native()}));
  EXPECT_EQ(e[4].argv, (Argv{open, tmp_.path().native()}));
}

TEST_F(LinuxPlatformTest, RevealAsksTheFileManagerFirst) {
  const std::string open = tool("xdg-open");
  const std::string path = "/home/u/it's \"odd\" 100%/f\xC3\xA4 [1].txt";
  const Argv show{tool("gdbus"),
                  "call",
                  "--session",
                  "--timeout",
                  "10",
                  "--dest",
                  "org.freedesktop.FileManager1",
                  "--object-path",
                  "/org/freedesktop/FileManager1",
                  "--method",
                  "org.freedesktop.FileManager1.ShowItems",
                  "['file:///home/u/it%27s%20%22odd%22%20100%25/f%C3%A4%20%5B1%5D.txt']",
                  "''"};
  const Argv fallback{open, "/home/u/it's \"odd\" 100%"};
  struct Case {
    const char* name;
    std::optional<std::string> bus;
    bool has_gdbus;
    Result<RunResult> answer;
    std::vector<Argv> want;
  };
  const Case cases[] = {
      {"answered", "unix:path=/run/bus", true, RunResult{0, "()\n"}, {show}},
      {"refused", "unix:path=/run/bus", true, RunResult{1, "Error: no such name"}, {show, fallback}},
      {"not started", "unix:path=/run/bus", true, std::unexpected(Error("cannot start")), {show, fallback}},
      {"no gdbus", "unix:path=/run/bus", false, RunResult{}, {fallback}},
      {"no session bus", std::nullopt, true, RunResult{}, {fallback}},
  };
  for (const auto& c : cases) {
    runner_ = std::make_shared<RecordingRunner>();
    runner_->answer("gdbus", c.answer);
    if (c.bus)
      vars_["DBUS_SESSION_BUS_ADDRESS"] = *c.bus;
    else
      vars_.erase("DBUS_SESSION_BUS_ADDRESS");
    if (c.has_gdbus)
      install("gdbus");
    else
      uninstall("gdbus");
    auto p = make();
    ASSERT_TRUE(p.reveal_file(path).has_value()) << c.name;
    std::vector<Argv> got;
    for (const auto& e : runner_->entries()) {
      got.push_back(e.argv);
      EXPECT_EQ(e.detached, e.argv[0] == open) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(LinuxPlatformTest, OpenRefusals) {
  auto p = make();
  const auto missing = p.shell_open((tmp_.path() / "no such").native());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(std::make_error_code(std::errc::no_such_file_or_directory)));
  const std::string_view refused[] = {"", "--help", "-x", std::string_view("/a\0b", 4)};
  for (std::string_view bad : refused) {
    EXPECT_FALSE(p.shell_open(bad).has_value()) << bad;
  }
  EXPECT_TRUE(runner_->entries().empty());

  uninstall("xdg-open");
  EXPECT_FALSE(p.shell_open("https://example.invalid/").has_value());
  EXPECT_FALSE(p.reveal_file(tmp_.path().native()).has_value());
}

TEST_F(LinuxPlatformTest, LinkHandlerRegistration) {
  const std::string exe = "/opt/kite barrow/kitebarrow";
  const fs::path file = tmp_.path() / "home/.local/share/applications" / std::string(kDesktopFileName);
  auto p = make();
  EXPECT_EQ(p.registered_command(), "");  // nothing registered yet

  ASSERT_TRUE(p.register_protocol(exe).has_value());
  const auto text = util::read_file(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, *desktop_entry(exe));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto e = runner_->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].argv, (Argv{tool("xdg-mime"), "default", "kitebarrow-fernhold.desktop", "x-scheme-handler/fernhold"}));

  // Registered while the desktop names our entry as the handler.
  runner_->answer("xdg-mime", RunResult{0, "kitebarrow-fernhold.desktop\n"});
  EXPECT_EQ(p.registered_command(), "\"/opt/kite barrow/kitebarrow\" \"%1\"");
  e = runner_->entries();
  EXPECT_EQ(e.back().argv, (Argv{tool("xdg-mime"), "query", "default", "x-scheme-handler/fernhold"}));
  runner_->answer("xdg-mime", RunResult{0, "firefox.desktop\n"});
  EXPECT_EQ(p.registered_command(), "");
  runner_->answer("xdg-mime", RunResult{1, "kitebarrow-fernhold.desktop\n"});
  EXPECT_EQ(p.registered_command(), "");
}

TEST_F(LinuxPlatformTest, LinkHandlerFollowsXdgDataHome) {
  vars_["XDG_DATA_HOME"] = (tmp_.path() / "xdg").native();
  vars_["APPDATA"] = (tmp_.path() / "appdata").native();
  auto p = make();
  ASSERT_TRUE(p.register_protocol("/usr/bin/kitebarrow").has_value());
  EXPECT_TRUE(fs::exists(tmp_.path() / "xdg/applications" / std::string(kDesktopFileName)));
  EXPECT_FALSE(fs::exists(tmp_.path() / "appdata"));
}

TEST_F(LinuxPlatformTest, LinkHandlerFailures) {
  {
    auto p = make();
    EXPECT_FALSE(p.register_protocol("relative/kitebarrow").has_value());
    EXPECT_TRUE(runner_->entries().empty());
    runner_->answer("xdg-mime", RunResult{3, "  no desktop \n"});
    const auto r = p.register_protocol("/usr/bin/kitebarrow");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("no desktop"), std::string::npos) << r.error().message();
    uninstall("xdg-mime");
    EXPECT_FALSE(p.register_protocol("/usr/bin/kitebarrow").has_value());
    EXPECT_EQ(p.registered_command(), "");
  }
  vars_.erase("HOME");
  auto homeless = make();
  EXPECT_FALSE(homeless.register_protocol("/usr/bin/kitebarrow").has_value());
  EXPECT_EQ(homeless.registered_command(), "");
}

TEST_F(LinuxPlatformTest, EnvironmentAnswers) {
  vars_["APPDATA"] = "/data/base";
  vars_["LC_MESSAGES"] = "et_EE.UTF-8";
  auto p = make();
  EXPECT_EQ(p.data_base(), fs::path("/data/base"));
  EXPECT_EQ(p.ui_language(), "et");
}

TEST_F(LinuxPlatformTest, SystemAnswers) {
  auto p = make();
  const auto free = p.free_bytes(tmp_.path());
  ASSERT_TRUE(free.has_value()) << free.error().message();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(p.free_bytes(tmp_.path() / "missing").has_value());

  const auto exe = p.executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_FALSE(p.host_name().empty());
}

TEST_F(LinuxPlatformTest, WaitForAProcess) {
  auto p = make();
  EXPECT_EQ(p.wait_process(0, std::chrono::seconds(5)), WaitResult::no_process);
  EXPECT_EQ(p.wait_process(-1, std::chrono::seconds(5)), WaitResult::no_process);

  // A child that runs until its standard input closes.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  char cat[] = "/bin/cat";
  char* argv[] = {cat, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, cat, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);

  EXPECT_EQ(p.wait_process(pid, std::chrono::milliseconds(0)), WaitResult::timed_out);
  ::close(fds[1]);
  EXPECT_EQ(p.wait_process(pid, std::chrono::minutes(5)), WaitResult::exited);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Once the process is gone there is nothing to watch.
  EXPECT_EQ(p.wait_process(pid, std::chrono::seconds(5)), WaitResult::no_process);
}

}  // namespace
}  // namespace kb::winutil
