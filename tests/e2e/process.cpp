#include "tests/e2e/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "internal/node/testing/ports.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/waiter.hpp"

extern char** environ;

namespace kb::e2e {
namespace {

namespace fs = std::filesystem;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket bound to a free loopback port.
int bind_any() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Runs `f` on a thread that first joins network namespace `ns`: what that thread opens and
// starts belongs there. -1 runs it here.
template <class F>
auto in_netns(int ns, F f) -> decltype(f()) {
  if (ns < 0) return f();
  decltype(f()) out{};
  std::thread t([&] {
    if (::setns(ns, CLONE_NEWNET) == 0) {
      out = f();
    } else {
      ADD_FAILURE() << "setns: " << std::strerror(errno);
    }
  });
  t.join();
  return out;
}

// `program` from the system folders, where ip and tc live; empty when missing.
std::string system_tool(const char* program) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = std::string(dir) + program;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string joined(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return cmd;
}

int run(std::vector<std::string> argv) {
  std::vector<char*> av;
  for (auto& s : argv) av.push_back(s.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int run_in(int ns, std::vector<std::string> argv) {
  return in_netns(ns, [&] { return run(argv) + 1; }) - 1;
}

std::string output_in(int ns, std::vector<std::string> argv, int* status) {
  std::string out;
  const int code = in_netns(ns, [&] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fds[0]);
    int st = 0;
    if (rc != 0 || ::waitpid(pid, &st, 0) != pid) return 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) + 1 : 0;
  });
  if (status) *status = code - 1;
  return out;
}

void on_thread_in(int ns, const std::function<void()>& f) {
  (void)in_netns(ns, [&] {
    f();
    return 0;
  });
}

namespace {

// A fresh network namespace held by a descriptor; the reason in `failed` otherwise.
int fresh_netns(std::string& failed) {
  int fd = -1;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0 || (fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) < 0) {
      failed = std::string("a new network namespace: ") + std::strerror(errno);
    }
  }).join();
  return fd;
}

// The path through which `ip` finds the namespace of descriptor `fd`.
std::string netns_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

}  // namespace

VethPair::VethPair() {
  for (int& fd : ns) {
    std::string failed;
    fd = fresh_netns(failed);
    if (!failed.empty()) {
      error = failed;
      return;
    }
  }
  const std::string ip = system_tool("ip");
  if (ip.empty()) {
    error = "ip (iproute2) is not installed";
    return;
  }
  const std::vector<std::string> pair{ip,     "link", "add",  kDev[0], "netns", netns_path(ns[0]), "type",
                                      "veth", "peer", "name", kDev[1], "netns", netns_path(ns[1])};
  if (run(pair) != 0) {
    error = joined(pair) + " failed";
    return;
  }
  for (int side = 0; side < 2; ++side) {
    const std::vector<std::vector<std::string>> steps{
        {ip, "link", "set", "lo", "up"},
        {ip, "addr", "add", std::string(kIp[side]) + "/24", "dev", kDev[side]},
        {ip, "link", "set", kDev[side], "up"},
    };
    for (const auto& step : steps) {
      if (run_in(ns[side], step) != 0) {
        error = joined(step) + " failed";
        return;
      }
    }
  }
}

VethPair::~VethPair() {
  for (int fd : ns) {
    if (fd >= 0) ::close(fd);
  }
  if (leaf >= 0) ::close(leaf);
}

std::optional<std::string> VethPair::add_leaf(int side, const std::string& side_ip, const std::string& leaf_ip) {
  std::string failed;
  leaf = fresh_netns(failed);
  if (!failed.empty()) return failed;
  const std::string ip = system_tool("ip");
  if (ip.empty()) return "ip (iproute2) is not installed";
  const std::vector<std::string> pair{ip,     "link", "add",  "kb-leaf0", "netns", netns_path(ns[side]), "type",
                                      "veth", "peer", "name", "kb-leaf1", "netns", netns_path(leaf)};
  if (run(pair) != 0) return joined(pair) + " failed";
  const std::vector<std::pair<int, std::vector<std::string>>> steps{
      {ns[side], {ip, "addr", "add", side_ip + "/24", "dev", "kb-leaf0"}},
      {ns[side], {ip, "link", "set", "kb-leaf0", "up"}},
      {leaf, {ip, "link", "set", "lo", "up"}},
      {leaf, {ip, "addr", "add", leaf_ip + "/24", "dev", "kb-leaf1"}},
      {leaf, {ip, "link", "set", "kb-leaf1", "up"}},
  };
  for (const auto& [where, step] : steps) {
    if (run_in(where, step) != 0) return joined(step) + " failed";
  }
  return std::nullopt;
}

std::optional<std::string> VethPair::limit_rate(const std::string& rate) {
  const std::string tc = system_tool("tc");
  if (tc.empty()) return "tc (iproute2) is not installed";
  for (int side = 0; side < 2; ++side) {
    const std::vector<std::string> step{tc,     "qdisc", "add",   "dev",  kDev[side], "root", "tbf",
                                        "rate", rate,    "burst", "64kb", "latency",  "200ms"};
    if (run_in(ns[side], step) != 0) return joined(step) + " failed";
  }
  return std::nullopt;
}

std::optional<std::string> VethPair::drop_udp() { return drop_received("udp"); }

std::optional<std::string> VethPair::drop_tcp() { return drop_received("tcp"); }

std::optional<std::string> VethPair::sysctl(int side, const std::string& assignment) {
  const std::string tool = system_tool("sysctl");
  if (tool.empty()) return "sysctl (procps) is not installed";
  const std::vector<std::string> step{tool, "-q", "-w", assignment};
  if (run_in(ns[side], step) != 0) return joined(step) + " failed";
  return std::nullopt;
}

std::optional<std::string> VethPair::drop_received(const std::string& l4proto) {
  const std::string nft = system_tool("nft");
  if (nft.empty()) return "nft (nftables) is not installed";
  for (int side = 0; side < 2; ++side) {
    const std::vector<std::vector<std::string>> steps{
        {nft, "add", "table", "inet", "kb_e2e"},
        {nft, "add chain inet kb_e2e in { type filter hook input priority 0 ; }"},
        {nft, "add", "rule", "inet", "kb_e2e", "in", "iifname", kDev[side], "meta", "l4proto", l4proto, "drop"},
    };
    for (const auto& step : steps) {
      if (run_in(ns[side], step) != 0) return joined(step) + " failed";
    }
  }
  return std::nullopt;
}

VethPair::Bytes VethPair::counters(int side) const {
  // /proc/thread-self/net shows the namespace of the thread that reads it.
  return in_netns(ns[side], [side] {
    Bytes b;
    const auto text = util::read_file("/proc/thread-self/net/dev").value_or("");
    const std::string key = std::string(kDev[side]) + ":";
    const auto at = text.find(key);
    if (at == std::string::npos) return b;
    // After the name: eight received counters, then the sent ones, bytes first.
    std::istringstream in(text.substr(at + key.size()));
    std::int64_t v[9] = {};
    for (auto& x : v) in >> x;
    b.rx = v[0];
    b.tx = v[8];
    return b;
  });
}

std::optional<std::string> enter_private_lan(const std::string& lan_ip) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const std::string ip = "/bin/ip";
  const std::vector<std::vector<std::string>> steps{
      {ip, "link", "set", "lo", "up"},
      {ip, "link", "add", "kb-lan0", "type", "veth", "peer", "name", "kb-lan1"},
      {ip, "addr", "add", lan_ip + "/24", "dev", "kb-lan0"},
      {ip, "link", "set", "kb-lan0", "up"},
      {ip, "link", "set", "kb-lan1", "up"},
  };
  for (const auto& step : steps) {
    if (run(step) != 0) {
      std::string cmd;
      for (const auto& a : step) cmd += (cmd.empty() ? "" : " ") + a;
      return cmd + " failed";
    }
  }
  return std::nullopt;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

PortHolder::PortHolder() : fd(bind_any()) {
  ::listen(fd, 4);
  port = bound_port(fd);
}

PortHolder::~PortHolder() { ::close(fd); }

util::Json Answer::json() const { return util::Json::parse(body, nullptr, false); }

Answer http(int port, const std::string& target, const std::string& token, std::optional<std::string> body,
            const std::string& content_type, const std::string& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Pairing may take its whole time limit before it answers.
  timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = (body ? "POST " : "GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!token.empty()) req += "X-Kitebarrow-Token: " + token + "\r\n";
  req += headers;
  if (body) req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  for (std::size_t off = 0; off < req.size();) {
    // The program may answer and close before it read a large body.
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  Answer answer;
  if (out.starts_with("HTTP/1.1 ") && out.size() >= 12) answer.status = std::atoi(out.c_str() + 9);
  if (const auto end = out.find("\r\n\r\n"); end != std::string::npos) {
    answer.head = out.substr(0, end + 2);
    answer.body = out.substr(end + 4);
  }
  return answer;
}

HeldRequest::HeldRequest(int ns, int port, const std::string& target, const std::string& token) {
  fd_ = in_netns(ns, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) + 1; }) - 1;
  if (fd_ < 0) return;
  // What the answer may put into this socket before its writer waits stays small.
  const int rcvbuf = 64 * 1024;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval limit{.tv_sec = 60, .tv_usec = 0};  // a hang guard for the head
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto a = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nX-Kitebarrow-Token: " + token + "\r\n\r\n";
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
  std::string in;
  char buf[1024];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  head = in.substr(0, in.find("\r\n\r\n") + 2);
  if (head.starts_with("HTTP/1.1 ") && head.size() >= 12) status = std::atoi(head.c_str() + 9);
}

HeldRequest::~HeldRequest() {
  if (fd_ >= 0) ::close(fd_);
}

Answer http_in(int ns, int port, const std::string& target, const std::string& token, std::optional<std::string> body,
               const std::string& content_type, const std::string& headers) {
  return in_netns(ns, [&] { return http(port, target, token, body, content_type, headers); });
}

std::optional<std::string> Answer::header(std::string_view name) const {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string want = lower(name) + ":";
  const std::string h = lower(head);
  for (std::size_t at = h.find("\r\n"); at != std::string::npos; at = h.find("\r\n", at + 2)) {
    if (h.compare(at + 2, want.size(), want) != 0) continue;
    const auto start = at + 2 + want.size();
    std::string v = head.substr(start, head.find("\r\n", start) - start);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }
  return std::nullopt;
}

Instance::Instance(const std::string& tag) {
  std::string tmpl = "/tmp/kb-" + tag + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  appdata = root / "appdata";
  data = appdata / "Kitebarrow";
  fs::create_directories(appdata);
  fs::create_directories(root / "home");
  ui_port = node::testing::unused_tcp_port();
  // The program's P2P port takes both TCP and UDP.
  p2p_port = node::testing::unused_p2p_port();
}

Instance::~Instance() {
  for (pid_t p : std::vector(running_)) stop(p);
  // A failed test shows what its program said before the folder goes.
  if (::testing::Test::HasFailure()) {
    const std::string said = stderr_text();
    std::fprintf(stderr, "--- standard error of %s (first 12000 bytes):\n%s\n---\n", root.filename().c_str(),
                 said.substr(0, 12000).c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

pid_t Instance::spawn(std::vector<std::string> args, bool usual_flags) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(program.string());
  if (usual_flags) {
    argv.insert(argv.end(), {"--no-browser", "--no-tray", "--register=false", "--ui-port", std::to_string(ui_port),
                             "--port", std::to_string(p2p_port)});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"APPDATA=" + appdata.string(), "HOME=" + (root / "home").string(), "PATH=" + path,
                               "LANG=C"};
  for (const char* name : {"ASAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    if (const char* v = ::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // No DHT bootstrap peers unless the test names its own: nothing leaves the test's
  // namespaces.
  if (std::none_of(extra_env.begin(), extra_env.end(),
                   [](const std::string& e) { return e.starts_with("KBW_TEST_BOOTSTRAP="); })) {
    env.push_back("KBW_TEST_BOOTSTRAP=");
  }
  std::vector<char*> av, ev;
  for (auto& s : argv) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : env) ev.push_back(s.data());
  ev.push_back(nullptr);
  // Every start of this instance writes its standard output and error to one file; none
  // holds the test's own output open, so a test that dies is not waited for until its
  // programs end too.
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&fa, 2, 1);
  // Started from a thread in its namespace, the program lives there.
  const pid_t pid = in_netns(netns, [&] {
    pid_t child = 0;
    EXPECT_EQ(::posix_spawn(&child, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    return child;
  });
  ::posix_spawn_file_actions_destroy(&fa);
  running_.push_back(pid);
  return pid;
}

std::optional<int> Instance::wait_exit(pid_t pid, std::chrono::seconds limit) {
  // The process's pidfd becomes readable when it exits.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    return std::nullopt;
  }
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  int st = 0;
  if (ready <= 0 || ::waitpid(pid, &st, 0) != pid) return std::nullopt;
  std::erase(running_, pid);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void Instance::stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid)) {
    ADD_FAILURE() << "the program did not end on SIGTERM";
    ::kill(pid, SIGKILL);
    wait_exit(pid, 5s);
  }
}

std::optional<std::string> Instance::wait_ready(std::chrono::seconds limit) {
  // Nothing tells when another process is ready: its ui.json and its answer are looked at
  // again and again.
  const bool ready = util::testing::eventually(
      [&] {
        auto text = util::read_file(data / "ui.json");
        if (!text) return false;
        auto j = util::Json::parse(*text, nullptr, false);
        if (!j.is_object() || j.value("port", 0) != ui_port) return false;
        const std::string t = j.value("token", "");
        if (http_in(netns, ui_port, "/api/ping?t=" + t).status != 200) return false;
        token = t;
        return true;
      },
      limit);
  if (!ready) return std::nullopt;
  return token;
}

std::string Instance::stderr_text() const { return util::read_file(stderr_path()).value_or(""); }

util::Json Instance::post(const std::string& path, const std::string& body, int status) {
  const auto a = http_in(netns, ui_port, path, token, body);
  EXPECT_EQ(a.status, status) << path << ": " << a.body;
  return a.json();
}

util::Json Instance::state(const std::string& with_token) {
  return http_in(netns, ui_port, "/api/state?t=" + with_token).json();
}

PairedPrograms start_paired(Instance& home, Instance& remote) {
  PairedPrograms p;
  p.home_pid = home.spawn();
  p.remote_pid = remote.spawn();
  if (!home.wait_ready()) {
    p.failed = "the home never answered: " + home.stderr_text();
    return p;
  }
  if (!remote.wait_ready()) {
    p.failed = "the remote never answered: " + remote.stderr_text();
    return p;
  }
  home.post("/api/settings", R"({"deviceName":"Study","role":"host"})");
  remote.post("/api/settings", R"({"deviceName":"Laptop"})");
  p.home_id = home.state()["peerId"];
  p.remote_id = remote.state()["peerId"];
  if (home.post("/api/host/start")["running"] != true) {
    p.failed = "the home does not share";
    return p;
  }
  const std::string link = home.post("/api/pairing/start")["pairUri"];
  auto paired = remote.post("/api/pair/confirm", util::dump_compact(util::Json{{"link", link}, {"name", "Study"}}));
  if (paired["justPaired"]["id"] != p.home_id) p.failed = "pairing failed: " + paired.dump();
  return p;
}

}  // namespace kb::e2e
