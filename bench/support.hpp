// Small pieces every benchmark uses: the machine's load to print first, running a task to
// its end from the main thread, a port the kernel has just handed out, running a second
// program (wrk) and reading its report, and the median of rounds.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/async/asio.hpp"

extern char** environ;

namespace kb::bench {

// Prints the machine's load averages over 1, 5 and 15 minutes (/proc/loadavg) as the first
// line, "load: 1.23 0.98 0.80", so that figures from a busy machine can be told apart.
inline void print_load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (in >> one >> five >> fifteen) {
    std::printf("load: %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
  } else {
    std::printf("load: unknown\n");
  }
  std::fflush(stdout);
}

// Runs `task` on a strand of `ioc` (whose threads must be running) and waits for its
// result; the strand is what the product's own callers give their coroutines.
template <class T>
T run(asio::io_context& ioc, Task<T> task) {
  return asio::co_spawn(asio::make_strand(ioc), std::move(task), asio::use_future).get();
}

// The threads the program runs its io_context on (app/run.cpp). A bench of one program
// takes as many; one that holds both ends in one process takes twice as many.
inline constexpr int kProgramIoThreads = 2;

// A TCP port that was free a moment ago.
inline int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return a.local_endpoint().port();
}

// Runs a program (looked up on PATH) and gives what it wrote to standard output.
inline std::string run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
  }
  ::close(fds[0]);
  return out;
}

// The value after `label` on its line of wrk's report, in milliseconds for latencies.
inline double wrk_value(const std::string& report, const std::string& label, bool latency) {
  const auto at = report.find(label);
  if (at == std::string::npos) return -1;
  const double v = std::strtod(report.c_str() + at + label.size(), nullptr);
  if (!latency) return v;
  const auto eol = report.find('\n', at);
  const std::string line = report.substr(at, eol - at);
  if (line.find("us") != std::string::npos) return v / 1000;
  if (line.find("ms") != std::string::npos) return v;
  if (line.find('s') != std::string::npos) return v * 1000;
  return v;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), or -1. A peak of memory is
// VmHWM after reset_peak_rss less VmRSS at the reset.
inline long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Sets the peak resident size back to the current one.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The middle value (the upper one of the two middle values for an even count); 0 for none.
inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace kb::bench
