// The Linux platform layer against the real desktop tools: zenity on a private X
// server driven by xdotool, notify-send and gdbus talking to fake servers on a private
// session bus, and xdg-mime and xdg-open over temporary XDG folders. Every test starts
// what it needs and ends it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/winutil/desktop_entry.hpp"
#include "internal/winutil/linux_platform.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

extern char** environ;

namespace kb::winutil {
namespace {

namespace fs = std::filesystem;
using util::testing::kHangGuard;

// Sets (or, with nullopt, unsets) variables of this process's environment, which the
// platform's children inherit, and puts the old values back at the end.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A helper process of a test: its standard output is read line by line, and it is
// ended (SIGTERM, then collected) when the object goes.
class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() { stop(); }

  bool start(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    out_ = fds[0];
    return true;
  }

  // The next line of output without its line feed; nullopt at its end or when nothing
  // came within the hang guard.
  std::optional<std::string> read_line() {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t got = ::read(out_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(got));
    }
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The absolute paths of the tools, or the name of the first one missing.
std::variant<std::map<std::string, std::string>, std::string> find_tools(std::initializer_list<const char*> names) {
  std::map<std::string, std::string> found;
  for (const char* name : names) {
    std::string path = util::testing::find_on_path(name);
    if (path.empty()) return std::string(name);
    found[name] = path;
  }
  return found;
}

#define KB_NEED_TOOLS(var, ...)                                                                      \
  const auto var##_found = find_tools({__VA_ARGS__});                                                \
  if (const auto* missing = std::get_if<std::string>(&var##_found)) {                                \
    KB_SKIP_OR_FAIL(*missing + " is not installed (scripts/setup installs the desktop test tools)"); \
  }                                                                                                  \
  const auto& var = std::get<0>(var##_found)

// Runs a tool to its end (within the hang guard) and gives its output.
std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  auto r = run_with_deadline(argv, Capture::stdout_only, kHangGuard);
  if (!r || r->status != 0) return std::nullopt;
  return r->output;
}

// The private X server and the picker's dialog on it.
TEST(DesktopTools, ZenityPickerUnderXvfb) {
  KB_NEED_TOOLS(tools, "Xvfb", "zenity", "xdotool");
  test_support::TempDir tmp;
  const fs::path start = tmp.path() / "start folder";
  fs::create_directories(start);

  // -displayfd makes the server pick a free display and name it on standard output.
  // -noreset: by default the server starts over when its last client leaves, and refuses
  // the next one meanwhile; between the two dialogs below nobody is connected.
  HelperProcess xvfb;
  ASSERT_TRUE(
      xvfb.start({tools.at("Xvfb"), "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "800x600x24"}));
  const auto display = xvfb.read_line();
  ASSERT_TRUE(display && !display->empty()) << "Xvfb named no display";
  ScopedEnvironment env;
  env.set("DISPLAY", ":" + *display);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("NO_AT_BRIDGE", "1");
  env.set("GSETTINGS_BACKEND", "memory");

  LinuxPlatform platform;
  std::vector<std::string> log;
  std::mutex log_mu;
  platform.set_log_hook([&](std::string_view m) {
    std::lock_guard lock(log_mu);
    log.emplace_back(m);
  });
  const std::string title = "Kitebarrow picker test";
  const std::string xdotool = tools.at("xdotool");

  // Opens the dialog on a thread of its own, waits for its window and presses `key`.
  auto pick_with_key = [&](const std::string& key, bool try_second) -> std::optional<std::string> {
    auto result = std::async(std::launch::async, [&] { return platform.pick_folder(start.native(), title); });
    // A search walks every window and xdotool gives up when one of them goes away meanwhile
    // (the last dialog's, closing), so it is tried again until the dialog's window is mapped
    // and takes the focus.
    bool focused = false;
    util::testing::eventually([&] {
      if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;  // it never opened
      const auto found = run_tool({xdotool, "search", "--onlyvisible", "--name", title});
      if (!found) return false;
      std::istringstream ids(*found);
      for (std::string id; std::getline(ids, id);) {
        if (!id.empty() && run_tool({xdotool, "windowfocus", "--sync", id})) return focused = true;
      }
      return false;
    });
    EXPECT_TRUE(focused) << "the dialog did not appear";
    if (try_second) {
      // While the dialog is open a second call answers at once, and no second dialog opens.
      EXPECT_EQ(platform.pick_folder("", "second picker"), std::nullopt);
      EXPECT_EQ(run_tool({xdotool, "search", "--name", "second picker"}), std::nullopt);
    }
    EXPECT_TRUE(run_tool({xdotool, "key", key}).has_value());
    if (result.wait_for(kHangGuard) != std::future_status::ready) {
      xvfb.stop();  // ends the dialog, and with it the call
      ADD_FAILURE() << "the dialog did not close on " << key;
    }
    return result.get();
  };

  // Return accepts the folder the dialog opened in.
  EXPECT_EQ(pick_with_key("Return", true), start.native());
  EXPECT_EQ(pick_with_key("Escape", false), std::nullopt);
  std::lock_guard lock(log_mu);
  EXPECT_NE(std::find(log.begin(), log.end(), "zenity returned status=1"), log.end());
  // Once closed, the picker opens again: the second dialog above was the third call.
  EXPECT_EQ(std::count(log.begin(), log.end(), "calling zenity --file-selection"), 2);
}

// Fake desktop services on a private session bus: a notification server that reads
// markup and a file manager. They print each call as one JSON line.
constexpr const char* kFakeServices = R"PY(
import json, sys, urllib.parse
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

def say(obj):
    print(json.dumps(obj), flush=True)

class Notifications(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]

    @dbus.service.method("org.freedesktop.Notifications", in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "test", "1", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        say({"call": "Notify", "app": str(app), "summary": str(summary), "body": str(body)})
        return 7

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u", out_signature="")
    def CloseNotification(self, id):
        pass

class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup):
        say({"call": "ShowItems", "uris": [str(u) for u in uris],
             "paths": [urllib.parse.unquote(urllib.parse.urlparse(str(u)).path) for u in uris],
             "startup": str(startup)})

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
names = [dbus.service.BusName("org.freedesktop.Notifications", bus),
         dbus.service.BusName("org.freedesktop.FileManager1", bus)]
Notifications(bus, "/org/freedesktop/Notifications")
FileManager(bus, "/org/freedesktop/FileManager1")
say({"call": "ready"})
GLib.MainLoop().run()
)PY";

// A session bus of the test's own, from a configuration that allows everything on it.
bool start_session_bus(HelperProcess& daemon, const std::string& dbus_daemon, const fs::path& dir,
                       std::string& address) {
  const fs::path config = dir / "session.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir.native()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  if (!daemon.start({dbus_daemon, "--nofork", "--nosyslog", "--config-file=" + config.native(), "--print-address=1"})) {
    return false;
  }
  const auto line = daemon.read_line();
  if (!line || line->empty()) return false;
  address = *line;
  return true;
}

// The temporary desktop of the xdg tools: home and XDG folders, and an opener that
// records what it was asked to open.
class XdgDesktop {
 public:
  XdgDesktop(const fs::path& root, ScopedEnvironment& env) : root_(root) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "config");
    env.set("HOME", (root / "home").native());
    env.set("XDG_DATA_HOME", (root / "data").native());
    env.set("XDG_CONFIG_HOME", (root / "config").native());
    env.set("XDG_DATA_DIRS", (root / "nothing").native());
    env.set("XDG_CONFIG_DIRS", (root / "nothing").native());
    // xdg-open asks the desktop files only while a display is named; nothing here
    // connects to it.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", "kb-test-no-display");
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER"}) {
      env.set(v, std::nullopt);
    }
    std::ofstream(opener()) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (root / "opened.tmp").native() << "\"\nmv \""
                            << (root / "opened.tmp").native() << "\" \"" << opened().native() << "\"\n";
    ::chmod(opener().c_str(), 0755);
    std::ofstream(root / "data/applications/kb-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << opener().native()
        << " %u\nMimeType=inode/directory;x-scheme-handler/http;\nNoDisplay=true\n";
  }

  fs::path opener() const { return root_ / "opener"; }
  fs::path opened() const { return root_ / "opened"; }

  // What the opener was last asked to open, once it has run; then forgotten.
  std::optional<std::string> wait_opened() {
    std::string text;
    const bool came = util::testing::eventually([&] {
      auto r = util::read_file(opened());
      if (!r) return false;
      text = *r;
      return true;
    });
    fs::remove(opened());
    if (!came) return std::nullopt;
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

 private:
  fs::path root_;
};

TEST(DesktopTools, ToastsAndRevealOnAPrivateSessionBus) {
  KB_NEED_TOOLS(tools, "dbus-daemon", "notify-send", "gdbus", "xdg-open", "xdg-mime", "file");
  const std::string python = "/usr/bin/python3";  // Debian's, with python3-dbus and python3-gi
  if (::access(python.c_str(), X_OK) != 0 ||
      !run_tool({python, "-c", "import dbus, dbus.mainloop.glib; from gi.repository import GLib"})) {
    KB_SKIP_OR_FAIL("needs Debian's python3-dbus and python3-gi (scripts/setup installs them)");
  }
  test_support::TempDir tmp;
  ScopedEnvironment env;
  XdgDesktop desktop(tmp.path(), env);
  ASSERT_TRUE(run_tool({tools.at("xdg-mime"), "default", "kb-test-opener.desktop", "inode/directory"}));

  HelperProcess bus;
  std::string address;
  ASSERT_TRUE(start_session_bus(bus, tools.at("dbus-daemon"), tmp.path(), address)) << "no session bus";
  env.set("DBUS_SESSION_BUS_ADDRESS", address);
  const fs::path script = tmp.path() / "fake_services.py";
  std::ofstream(script) << kFakeServices;
  HelperProcess services;
  ASSERT_TRUE(services.start({python, script.native()}));
  ASSERT_EQ(services.read_line(), R"({"call": "ready"})");

  LinuxPlatform platform;
  // Hostile texts: markup, entities, quotes, option-like words and line breaks.
  const std::string title = "-Eve <b>bold</b> & 'co' \"x\"";
  const std::string body = "<a href=\"https://x.invalid/\">click</a> & &amp; 'q'\n--help <img src=x>";
  ASSERT_TRUE(platform.toast(title, body).has_value());
  const auto notified = services.read_line();
  ASSERT_TRUE(notified.has_value());
  // The server reads the body as markup: the entities give back exactly what was typed.
  EXPECT_EQ(
      *notified,
      R"({"call": "Notify", "app": "Kitebarrow", "summary": "-Eve <b>bold</b> & 'co' \"x\"", )"
      R"("body": "&lt;a href=\"https://x.invalid/\"&gt;click&lt;/a&gt; &amp; &amp;amp; 'q'\n--help &lt;img src=x&gt;"})");

  const fs::path folder = tmp.path() / "it's \"odd\" 100% [x]";
  const fs::path file = folder / "f\xC3\xA4 #1?.txt";
  fs::create_directories(folder);
  std::ofstream(file) << "x";
  ASSERT_TRUE(platform.reveal_file(file.native()).has_value());
  const auto shown = services.read_line();
  ASSERT_TRUE(shown.has_value());
  const std::string encoded_folder = "it%27s%20%22odd%22%20100%25%20%5Bx%5D";
  EXPECT_NE(
      shown->find("\"uris\": [\"file://" + tmp.path().native() + "/" + encoded_folder + "/f%C3%A4%20%231%3F.txt\"]"),
      std::string::npos)
      << *shown;
  EXPECT_NE(shown->find("\"startup\": \"\""), std::string::npos) << *shown;
  EXPECT_FALSE(fs::exists(desktop.opened()));

  // Without a file manager on the bus the folder opens instead.
  services.stop();
  ASSERT_TRUE(platform.reveal_file(file.native()).has_value());
  EXPECT_EQ(desktop.wait_opened(), folder.native());
}

TEST(DesktopTools, XdgMimeAndXdgOpenWithTemporaryFolders) {
  KB_NEED_TOOLS(tools, "xdg-open", "xdg-mime", "file", "gio");
  test_support::TempDir tmp;
  ScopedEnvironment env;
  XdgDesktop desktop(tmp.path(), env);
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  ASSERT_TRUE(run_tool({tools.at("xdg-mime"), "default", "kb-test-opener.desktop", "inode/directory"}));
  ASSERT_TRUE(run_tool({tools.at("xdg-mime"), "default", "kb-test-opener.desktop", "x-scheme-handler/http"}));

  LinuxPlatform platform;
  const fs::path folder = tmp.path() / "a folder";
  fs::create_directories(folder);
  ASSERT_TRUE(platform.shell_open(folder.native()).has_value());
  EXPECT_EQ(desktop.wait_opened(), folder.native());
  ASSERT_TRUE(platform.shell_open("http://127.0.0.1:9/?t=abc").has_value());
  EXPECT_EQ(desktop.wait_opened(), "http://127.0.0.1:9/?t=abc");
  // With no session bus the reveal opens the folder.
  ASSERT_TRUE(platform.reveal_file((folder / "file.txt").native()).has_value());
  EXPECT_EQ(desktop.wait_opened(), folder.native());

  // The link handler: registered through xdg-mime, read back, and started by GLib's
  // launcher as a desktop opens links (generic xdg-open cannot read a quoted Exec).
  EXPECT_EQ(platform.registered_command(), "");
  const std::string exe = desktop.opener().native();
  ASSERT_TRUE(platform.register_protocol(exe).has_value());
  EXPECT_EQ(platform.registered_command(), protocol_command(exe));
  ASSERT_TRUE(run_tool({tools.at("gio"), "open", "fernhold://pair/ab?c=1"}));
  EXPECT_EQ(desktop.wait_opened(), "fernhold://pair/ab?c=1");
  // Another program taking the scheme over ends the registration.
  ASSERT_TRUE(run_tool({tools.at("xdg-mime"), "default", "kb-test-opener.desktop", std::string(kSchemeMimeType)}));
  EXPECT_EQ(platform.registered_command(), "");
}

}  // namespace
}  // namespace kb::winutil
