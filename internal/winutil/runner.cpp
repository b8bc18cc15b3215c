#include "internal/winutil/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

extern char** environ;

namespace kb::winutil {

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

Error spawn_error(const std::vector<std::string>& argv, int err) {
  return Error::from_code("start " + (argv.empty() ? std::string() : argv[0]),
                          std::error_code(err, std::generic_category()));
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attributes {
 public:
  explicit Attributes(bool new_session) {
    ::posix_spawnattr_init(&attr_);
    // The child starts with no blocked signals and default dispositions, whatever the
    // program set up for its own signal handling.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~Attributes() { ::posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts the program with its output on a pipe and reads it until the program closes
// it; with a deadline, a program still running then is killed.
Result<RunResult> run_child(const std::vector<std::string>& argv, Capture capture,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            std::optional<std::string_view> input = std::nullopt) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::unexpected(spawn_error(argv, EINVAL));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error(argv, errno));
  int in_fds[2] = {-1, -1};
  if (input && ::pipe2(in_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(spawn_error(argv, err));
  }
  FileActions fa;
  if (input) {
    ::posix_spawn_file_actions_adddup2(fa.get(), in_fds[0], 0);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(fa.get(), fds[1], 1);
  if (capture == Capture::combined) {
    ::posix_spawn_file_actions_adddup2(fa.get(), fds[1], 2);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  Attributes attr(false);
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], fa.get(), attr.get(), args.data(), environ);
  ::close(fds[1]);
  if (input) ::close(in_fds[0]);
  if (rc != 0) {
    ::close(fds[0]);
    if (input) ::close(in_fds[1]);
    return std::unexpected(spawn_error(argv, rc));
  }
  // The input goes in from a thread of its own, so a child that writes before it has
  // read everything cannot stall both sides.
  std::thread feeder;
  if (input) {
    feeder = std::thread([fd = in_fds[1], text = std::string(*input)] {
      // A child that ends without reading all gives EPIPE here, not a signal.
      sigset_t pipe_sig;
      sigemptyset(&pipe_sig);
      sigaddset(&pipe_sig, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  RunResult result;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
    result.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  if (feeder.joinable()) feeder.join();
  if (timed_out) {
    wait_for(pid);
    return std::unexpected(Error::from_code("run " + argv[0], std::make_error_code(std::errc::timed_out)));
  }
  result.status = wait_for(pid);
  return result;
}

// Starts the program with standard input and output on /dev/null.
Result<pid_t> spawn_quiet(const std::vector<std::string>& argv, bool new_session) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::unexpected(spawn_error(argv, EINVAL));
  FileActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  Attributes attr(new_session);
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], fa.get(), attr.get(), args.data(), environ);
  if (rc != 0) return std::unexpected(spawn_error(argv, rc));
  return pid;
}

class SystemRunner final : public Runner {
 public:
  Result<RunResult> run(const std::vector<std::string>& argv, Capture capture) override {
    return run_child(argv, capture, std::nullopt);
  }

  Result<void> start_detached(const std::vector<std::string>& argv) override {
    const auto started = spawn_quiet(argv, true);
    if (!started) return std::unexpected(started.error());
    // Nobody waits for the program, but its exit status must still be collected.
    std::thread([pid = *started] { wait_for(pid); }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<Runner> system_runner() { return std::make_shared<SystemRunner>(); }

Result<RunResult> run_with_deadline(const std::vector<std::string>& argv, Capture capture,
                                    std::chrono::milliseconds limit) {
  return run_child(argv, capture, std::chrono::steady_clock::now() + limit);
}

Result<RunResult> run_with_input(const std::vector<std::string>& argv, std::string_view input, Capture capture,
                                 std::chrono::milliseconds limit) {
  return run_child(argv, capture, std::chrono::steady_clock::now() + limit, input);
}

Result<std::optional<int>> run_unkilled(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto started = spawn_quiet(argv, false);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = pidfd < 0;  // without a pidfd, wait the plain way
  if (pidfd >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
      if (n > 0) {
        ended = true;
        break;
      }
      if ((n == 0 && left.count() <= 0) || (n < 0 && errno != EINTR)) break;
    }
    ::close(pidfd);
  }
  if (!ended) {
    // Left running; its exit status is still collected when it ends.
    std::thread([pid] { wait_for(pid); }).detach();
    return std::optional<int>();
  }
  return std::optional<int>(wait_for(pid));
}

}  // namespace kb::winutil
