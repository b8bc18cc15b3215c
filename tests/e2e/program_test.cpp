// The program as a user starts it: a process with its flags and environment, watched
// through its data folder, its exit code and its local HTTP answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/files.hpp"
#include "internal/util/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A TCP port on loopback nobody listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listening socket that holds a port for the length of a test.
struct PortHolder {
  int fd = -1;
  int port = 0;
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd); }
};

// One GET on 127.0.0.1:port; gives the whole answer (status line, headers, body).
std::string http_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

class Program : public testing::Test {
 protected:
  fs::path root;
  fs::path appdata;
  fs::path data;
  int ui_port = 0;
  int p2p_port = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/kb-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    appdata = root / "appdata";
    data = appdata / "Kitebarrow";
    fs::create_directories(appdata);
    fs::create_directories(root / "home");
    ui_port = free_port();
    p2p_port = free_port();
  }
  void TearDown() override {
    for (pid_t p : running_) stop(p);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Starts the program with `args` after the usual test flags.
  pid_t spawn(std::vector<std::string> args, bool usual_flags = true) {
    std::vector<std::string> argv{KB_PROGRAM};
    if (usual_flags) {
      argv.insert(argv.end(), {"--no-browser", "--no-tray", "--register=false", "--ui-port", std::to_string(ui_port),
                               "--port", std::to_string(p2p_port)});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"APPDATA=" + appdata.string(), "HOME=" + (root / "home").string(),
                                 "PATH=/usr/bin:/bin", "LANG=C"};
    if (const char* asan = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> av, ev;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()), 0);
    running_.push_back(pid);
    return pid;
  }

  // The exit code of `pid` within `limit`, or nullopt (then it is killed).
  std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        std::erase(running_, pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, 20s)) {
      ::kill(pid, SIGKILL);
      wait_exit(pid, 5s);
    }
  }

  // The token once the program answers "/api/ping" with it.
  std::optional<std::string> wait_ready(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto text = kb::util::read_file(data / "ui.json");
      if (text) {
        auto j = kb::util::Json::parse(*text, nullptr, false);
        if (j.is_object() && j.value("port", 0) == ui_port) {
          const std::string token = j.value("token", "");
          if (http_get(ui_port, "/api/ping?t=" + token).starts_with("HTTP/1.1 200")) return token;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  kb::util::Json state(const std::string& token) {
    const std::string answer = http_get(ui_port, "/api/state?t=" + token);
    const auto body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return {};
    return kb::util::Json::parse(answer.substr(body + 4), nullptr, false);
  }

 private:
  std::vector<pid_t> running_;
};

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
  // The second start takes no flags: it finds the first through ui.json.
  const pid_t second = spawn({link}, false);
  auto code = wait_exit(second);
  ASSERT_TRUE(code) << "the second start did not exit";
  EXPECT_EQ(*code, 0);
  auto s = state(*token);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["pending"]["link"], link);
  stop(first);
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
  ASSERT_TRUE(kb::util::write_file(old / "paired_peers.json", "[]", 0600));
  const pid_t pid = spawn({});
  ASSERT_TRUE(wait_ready());
  EXPECT_TRUE(fs::exists(data / "paired_peers.json"));
  stop(pid);
}

}  // namespace
