// Test helper: small networks of network namespaces inside the test process. Each
// namespace is held by a thread of its own that runs an io_context; sockets made on that
// thread (the coroutines of a host created on its executor, say) live in the namespace.
// Links are veth pairs; commands (ip, nft) run inside a namespace through nsenter. A
// namespace disappears with its thread, so every way out of a test cleans up.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/async/asio.hpp"
#include "internal/util/testing/waiter.hpp"

extern char** environ;

namespace kb::p2p::netns_testing {

// Runs a program (looked up on PATH) and gives its exit code; -1 when it could not start.
// `quiet`: its output goes nowhere.
inline int run_cmd(const std::vector<std::string>& argv, bool quiet = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  if (quiet) ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NetNs {
 public:
  explicit NetNs(std::string name) : name_(std::move(name)) {
    std::promise<std::string> ready;
    auto fut = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ready.set_value(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
        ran_dry_.set_value();
        return;
      }
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      ready.set_value("");
      ioc_.run();
      ran_dry_.set_value();
    });
    error_ = fut.get();
    if (error_.empty() && sh({"ip", "link", "set", "lo", "up"}) != 0) error_ = "cannot bring loopback up in " + name_;
  }
  ~NetNs() {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Lets the namespace's io_context run out of work (the coroutines of a host that was
  // closed, say) and ends its thread, with the namespace; it is stopped when work remains
  // after `guard`. Nothing runs in the namespace afterwards.
  bool wind_down(std::chrono::milliseconds guard) {
    if (!thread_.joinable()) return true;
    work_.reset();
    const bool dry = ran_dry_future_.wait_for(guard) == std::future_status::ready;
    if (!dry) ioc_.stop();
    thread_.join();
    return dry;
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  pid_t tid() const { return tid_; }
  std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid_) + "/ns/net";
  }
  Executor executor() { return ioc_.get_executor(); }

  // A command inside the namespace.
  int sh(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "--net=" + path(), "--"});
    return run_cmd(argv);
  }
  // Applies an nftables ruleset (text of `nft -f`) inside the namespace.
  int nft(const std::string& rules) const {
    std::string file = ::testing::TempDir() + "kb-nft-" + name_ + "-" + std::to_string(tid_) + ".nft";
    std::ofstream(file) << rules;
    int rc = sh({"nft", "-f", file});
    std::remove(file.c_str());
    return rc;
  }
  // Runs `fn` on the namespace's thread and waits for its result.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(ioc_, [&task] { task(); });
    return fut.get();
  }
  // Turns IPv4 forwarding on (routers). /proc/sys/net belongs to the opening thread's namespace.
  bool forward() {
    return call([] {
      std::ofstream f("/proc/sys/net/ipv4/ip_forward");
      f << "1\n";
      f.flush();
      return f.good();
    });
  }

 private:
  std::string name_, error_;
  pid_t tid_ = 0;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::promise<void> ran_dry_;  // set when the thread's io_context returns
  std::future<void> ran_dry_future_ = ran_dry_.get_future();
  std::thread thread_;
};

// True once the kernel reports the interface operationally up. Until then its queue is the
// one that drops everything: a datagram sent in that moment (an SSDP search, say) is lost.
inline bool wait_oper_up(const NetNs& ns, const std::string& ifname) {
  return util::testing::eventually([&] {
    return ns.sh({"sh", "-c", "ip -o link show dev \"$0\" | grep -q 'state UP'", ifname}) == 0;
  });
}

// A veth pair between two namespaces, each end with its address ("10.0.0.1/24") and up,
// ready to carry packets when this returns.
inline bool link(NetNs& a, const std::string& a_if, const std::string& a_cidr, NetNs& b, const std::string& b_if,
                 const std::string& b_cidr) {
  return a.sh({"ip", "link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", std::to_string(b.tid())}) ==
             0 &&
         a.sh({"ip", "addr", "add", a_cidr, "dev", a_if}) == 0 && a.sh({"ip", "link", "set", a_if, "up"}) == 0 &&
         b.sh({"ip", "addr", "add", b_cidr, "dev", b_if}) == 0 && b.sh({"ip", "link", "set", b_if, "up"}) == 0 &&
         wait_oper_up(a, a_if) && wait_oper_up(b, b_if);
}

inline bool default_route(NetNs& ns, const std::string& via) {
  return ns.sh({"ip", "route", "add", "default", "via", via}) == 0;
}

// The nftables rules of a home router in a namespace whose uplink is "wan0": its LAN leaves
// masqueraded behind the WAN address, and every new inbound flow is dropped, so only packets
// of flows opened from inside come back in.
inline constexpr const char* kHomeNatRules = R"(
table ip kbnat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade
  }
}
table ip kbfilter {
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "wan0" ct state new drop
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan0" ct state new drop
  }
}
)";

// Why namespaces cannot be made here (not root, no nsenter or ip), or empty.
inline std::string unavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (run_cmd({"nsenter", "--version"}, true) != 0) return "needs nsenter (util-linux)";
  if (run_cmd({"ip", "-V"}, true) != 0) return "needs ip (iproute2)";
  return "";
}

}  // namespace kb::p2p::netns_testing
