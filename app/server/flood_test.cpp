// The local API under a flood of clients that each open a connection, send part of a
// request and then wait: with the usual soft open-file limit of 1,024 they would take
// every descriptor of the process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/server/open_files.hpp"
#include "app/testing/api_server.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::app {
namespace {

using namespace std::chrono_literals;

constexpr int kSlowClients = 1500;
constexpr rlim_t kUsualSoftLimit = 1024;
// Room for the slow clients' ends on both sides, and some.
constexpr rlim_t kNeededHardLimit = 8192;
// Loose: a busy machine must not fail it. Without the raised limit a good request waits
// for the slow clients' header deadline (10 s).
constexpr auto kGoodRequestBound = 5s;

// User and system time of the whole process, from /proc. The file stays open, so that
// it can be read while the process has no descriptor to spare.
class ProcessCpu {
 public:
  ProcessCpu() : fd_(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC)) {}
  ~ProcessCpu() { ::close(fd_); }

  std::chrono::milliseconds now() const {
    char buf[1024];
    const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::chrono::milliseconds::max();
    buf[n] = '\0';
    // The fields after the command name, which is in parentheses, start at field 3;
    // utime and stime are fields 14 and 15, in clock ticks. Read without streams: the
    // undefined-behaviour checker cannot verify their virtual calls with no descriptor left.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return std::chrono::milliseconds::max();
    p += 2;
    for (int field = 3; field < 14 && p != nullptr; ++field) {
      p = std::strchr(p, ' ');
      if (p != nullptr) ++p;
    }
    if (p == nullptr) return std::chrono::milliseconds::max();
    char* end = nullptr;
    const long long user = std::strtoll(p, &end, 10);
    const long long system = std::strtoll(end, nullptr, 10);
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  int fd_;
};

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

void set_soft_limit(rlim_t soft) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = soft;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0) << std::strerror(errno);
}

int tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connect_and_send(int fd, int port, const std::string& data) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// The status of the first answer on `fd`; 0 when none comes within the guard.
int read_status(int fd) {
  timeval guard{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::string in;
  char buf[4096];
  while (in.size() < 12) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return std::atoi(in.c_str() + 9);
}

class Flood : public test_support::ApiServer {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lim = saved_;
    if (lim.rlim_max < kNeededHardLimit) {
      lim.rlim_max = kNeededHardLimit;
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        KB_SKIP_OR_FAIL("the open-file hard limit is below 8192 and cannot be raised");
      }
    }
    set_soft_limit(kUsualSoftLimit);
    ApiServer::SetUp();
    // A server that tells its log lines.
    auto opened = UiServer::open(io.get_executor(), 0, [this](std::string_view line) {
      {
        std::lock_guard lk(mu_);
        log_.emplace_back(line);
      }
      logged_.notify();
    });
    ASSERT_TRUE(opened) << opened.error().message();
    server = std::move(*opened);
    app->set_ui_port(server->port());
    router = routes(*app);
  }
  void TearDown() override {
    for (int fd : clients_) ::close(fd);
    ApiServer::TearDown();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // What a slow client sends; naming the port does not start accepting.
  std::string partial_request() {
    return "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  }
  std::size_t log_lines() {
    std::lock_guard lk(mu_);
    return log_.size();
  }

  std::vector<int> clients_;
  std::mutex mu_;
  std::vector<std::string> log_;
  util::testing::Waiter logged_;

 private:
  rlimit saved_{};
};

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  set_soft_limit(std::min<rlim_t>(kUsualSoftLimit, saved.rlim_max));
  const auto raised = raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(*raised, now.rlim_cur);
}

TEST_F(Flood, GoodRequestsAnswerWhileSlowClientsHoldTheirConnections) {
  // What the program does first at its start.
  ASSERT_TRUE(raise_open_file_limit());
  const std::string partial = partial_request();
  for (int i = 0; i < kSlowClients; ++i) {
    const int fd = tcp_socket();
    ASSERT_GE(fd, 0) << "slow client " << i << ": " << std::strerror(errno);
    clients_.push_back(fd);
    ASSERT_TRUE(connect_and_send(fd, port(), partial)) << "slow client " << i << ": " << std::strerror(errno);
  }
  // The first good request comes after every slow client in the accept queue.
  auto first = api("GET", "/api/ping");
  ASSERT_EQ(first.status, 200);

  const ProcessCpu cpu;
  const auto cpu_before = cpu.now();
  const auto wall_before = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    const auto a = api("GET", "/api/state");
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGoodRequestBound);
  }
  const auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  // Serving twenty requests is far from a whole core.
  EXPECT_LT(cpu.now() - cpu_before, wall / 2 + 300ms);
  EXPECT_EQ(log_lines(), 0u);
}

TEST_F(Flood, AcceptingPausesWhileDescriptorsRunOut) {
  // The clients wait in the backlog of a server that does not accept yet: one that
  // accepted as they came could take them all before descriptors run out, and would
  // then never meet the shortage.
  const std::string partial = partial_request();
  for (int i = 0; i < 300; ++i) {
    const int fd = tcp_socket();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    clients_.push_back(fd);
    ASSERT_TRUE(connect_and_send(fd, server->port(), partial)) << std::strerror(errno);
  }
  const int good = tcp_socket();
  ASSERT_GE(good, 0);
  clients_.push_back(good);
  const ProcessCpu cpu;
  // The undefined-behaviour checker verifies a first virtual call through a pipe of its
  // own, which cannot open once descriptors run out: the error's text is made once here.
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();
  // A few descriptors more for the server, far fewer than it has clients waiting.
  set_soft_limit(static_cast<rlim_t>(open_descriptors() + 8));
  (void)port();  // starts accepting
  ASSERT_TRUE(logged_.wait_until([&] { return log_lines() > 0; }));
  {
    std::lock_guard lk(mu_);
    EXPECT_NE(log_[0].find("out of file descriptors"), std::string::npos) << log_[0];
  }

  // Retrying at once would keep a core busy for the whole window.
  const auto cpu_before = cpu.now();
  std::this_thread::sleep_for(1s);  // the window measured, not a wait for an event
  EXPECT_LT(cpu.now() - cpu_before, 400ms);
  EXPECT_EQ(log_lines(), 1u) << "told once, though the pause repeats";

  // Once descriptors are free again, the waiting connections are served.
  ASSERT_TRUE(connect_and_send(good, port(),
                               "GET /api/ping HTTP/1.1\r\nHost: " + host() + "\r\nX-Kitebarrow-Token: " + app->token() +
                                   "\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(raise_open_file_limit());
  EXPECT_EQ(read_status(good), 200);
}

}  // namespace
}  // namespace kb::app
