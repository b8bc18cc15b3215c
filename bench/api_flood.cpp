// The local API while 1,500 slow clients hold connections open (each sent part of a
// request header and waits), beside the same API without them: the 99th-percentile
// latency of "/api/state" requests, each on a new connection as the web interface makes
// them. The process starts with the usual soft open-file limit of 1,024 and raises it as
// the program does. Run it inside a network namespace.
//
//   kb_bench_api_flood [--requests N] [--clients N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/server/open_files.hpp"
#include "app/server/ui_server.hpp"
#include "bench/support.hpp"
#include "internal/winutil/testing/fake_platform.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::bench {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// One request on a new connection, read until the server closes it; its time, or a
// negative one when it failed.
double timed_request(int port, const std::string& raw) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_to(port);
  if (fd < 0 || !send_all(fd, raw)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  char buf[65536];
  std::size_t got = 0;
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  ::close(fd);
  if (got < 12 || std::strncmp(buf, "HTTP/1.1 200", 12) != 0) return -1;
  return Ms(std::chrono::steady_clock::now() - start).count();
}

// The 99th percentile of `requests` timed requests; negative when one failed.
double p99(int port, const std::string& raw, int requests) {
  std::vector<double> times;
  for (int i = 0; i < requests; ++i) {
    const double t = timed_request(port, raw);
    if (t < 0) return -1;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  return times[std::min(times.size() - 1, static_cast<std::size_t>(times.size() * 0.99))];
}

int main_bench(int argc, char** argv) {
  print_load();
  int requests = 300, clients = 1500;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--requests")) requests = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (auto raised = app::raise_open_file_limit(); !raised) {
    std::fprintf(stderr, "%s\n", raised.error().message().c_str());
    return 1;
  }

  winutil::test_support::TempDir dir;
  asio::io_context io;
  util::WorkerPool workers(2);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < bench::kProgramIoThreads; ++i) pool.emplace_back([&] { io.run(); });

  winutil::FakePlatform platform;
  app::AppOptions opt{dir.path(), 4001, io.get_executor(), &platform, {}, &workers};
  opt.bootstrap.emplace();
  auto made = app::new_app(std::move(opt));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  auto& a = **made;
  auto server = app::UiServer::open(io.get_executor(), 0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  a.set_ui_port((*server)->port());
  auto router = app::routes(a);
  (*server)->start([router](app::Request& q, app::Response& s) { return router->serve(q, s); });

  const int port = a.ui_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string raw =
      "GET /api/state HTTP/1.1\r\n" + host + "X-Kitebarrow-Token: " + a.token() + "\r\nConnection: close\r\n\r\n";

  const double quiet = p99(port, raw, requests);
  // The slow clients hold their connections until the server's 10 s header deadline;
  // the measured requests end well before it.
  std::vector<int> slow;
  for (int i = 0; i < clients; ++i) {
    const int fd = connect_to(port);
    if (fd < 0 || !send_all(fd, "GET /api/state HTTP/1.1\r\n" + host)) {
      std::fprintf(stderr, "slow client %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    slow.push_back(fd);
  }
  const double flooded = p99(port, raw, requests);
  std::printf("api_flood: p99_ms=%.2f quiet_p99_ms=%.2f clients=%d\n", flooded, quiet, clients);

  for (int fd : slow) ::close(fd);
  (*server)->shutdown();
  a.node().close();
  workers.shutdown();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return quiet >= 0 && flooded >= 0 ? 0 : 1;
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::main_bench(argc, argv); }
