// One run of the built program as a user starts it: a process with its flags and its own
// APPDATA, watched through its data folder, its exit code and its local HTTP API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/json.hpp"

namespace kb::e2e {

using namespace std::chrono_literals;

// Moves the calling thread (and every program it starts afterwards) into a fresh network
// namespace with loopback up and a veth pair, one end holding `lan_ip`/24, so programs there
// have a LAN address to share and reach each other at. Gives the reason when that fails.
std::optional<std::string> enter_private_lan(const std::string& lan_ip);

// Two fresh network namespaces, each with loopback up, joined by a veth pair whose ends
// hold 10.214.0.1/24 (side 0) and 10.214.0.2/24 (side 1). Nothing names them outside this
// process: they go away with it, on every way out.
class VethPair {
 public:
  VethPair();
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  std::optional<std::string> error;  // why they could not be made
  int ns[2] = {-1, -1};              // the namespaces, for setns()
  static constexpr const char* kDev[2] = {"kb-side0", "kb-side1"};
  static constexpr const char* kIp[2] = {"10.214.0.1", "10.214.0.2"};

  // A third namespace (`leaf`) joined to side `side` alone by a veth pair of its own:
  // `side_ip`/24 on that side's end ("kb-leaf0"), `leaf_ip`/24 on the leaf's end
  // ("kb-leaf1"). Only that side reaches it. The reason on failure.
  std::optional<std::string> add_leaf(int side, const std::string& side_ip, const std::string& leaf_ip);
  int leaf = -1;

  // Limits what each end sends to `rate` (a tc rate such as "24mbit"); the reason on failure.
  std::optional<std::string> limit_rate(const std::string& rate);
  // Drops every UDP packet either end receives, so that peers there talk over TCP only.
  std::optional<std::string> drop_udp();
  // Drops every TCP packet either end receives, so that peers there talk over QUIC only.
  std::optional<std::string> drop_tcp();
  // Sets the kernel setting `assignment` ("name=value") in side `side`'s namespace; the
  // reason on failure.
  std::optional<std::string> sysctl(int side, const std::string& assignment);
  // The bytes side `side`'s end sent and received so far.
  struct Bytes {
    std::int64_t tx = 0, rx = 0;
  };
  Bytes counters(int side) const;

 private:
  std::optional<std::string> drop_received(const std::string& l4proto);
};

// Runs `argv` (absolute program path first) inside network namespace `ns` (-1: here) and
// gives its exit code, -1 when it did not run.
int run_in(int ns, std::vector<std::string> argv);

// Runs `argv` inside network namespace `ns` (-1: here) and gives its standard output;
// `status` gets the exit code (-1 when it did not run).
std::string output_in(int ns, std::vector<std::string> argv, int* status = nullptr);

// Runs `f` on a thread that has joined network namespace `ns` and waits for it.
void on_thread_in(int ns, const std::function<void()>& f);

// The permission bits of `p`, 0 when it cannot be read.
mode_t mode_of(const std::filesystem::path& p);

// A listening socket that holds a port for the length of a test.
struct PortHolder {
  int fd = -1;
  int port = 0;
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
};

// One HTTP answer; status 0 when nothing came back.
struct Answer {
  int status = 0;
  std::string head;  // the status line and headers
  std::string body;
  util::Json json() const;
  // The value of header `name` (any letter case), nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One request on 127.0.0.1:port with `Connection: close`; POST when `body` is given.
// `headers` are added as written (each line ending in CRLF).
Answer http(int port, const std::string& target, const std::string& token = "",
            std::optional<std::string> body = std::nullopt, const std::string& content_type = "application/json",
            const std::string& headers = "");
// The same inside network namespace `ns` (-1: here).
Answer http_in(int ns, int port, const std::string& target, const std::string& token = "",
               std::optional<std::string> body = std::nullopt, const std::string& content_type = "application/json",
               const std::string& headers = "");

// A GET with the token on 127.0.0.1:port inside network namespace `ns` whose answer is
// read no further than its head: the connection then stays open, its answer unread, as a
// reader that stalls, until this object goes.
class HeldRequest {
 public:
  HeldRequest(int ns, int port, const std::string& target, const std::string& token);
  ~HeldRequest();
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

  int status = 0;    // of the answer's head; 0 when none came
  std::string head;  // the status line and headers

 private:
  int fd_ = -1;
};

class Instance {
 public:
  explicit Instance(const std::string& tag = "program");
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::filesystem::path root;     // everything of this instance, removed at the end
  std::filesystem::path appdata;  // its APPDATA
  std::filesystem::path data;     // its data folder
  int ui_port = 0;
  int p2p_port = 0;
  std::string token;                           // set by wait_ready
  int netns = -1;                              // the network namespace its starts and API calls run in; -1: this one
  std::filesystem::path program = KB_PROGRAM;  // the executable its starts run
  std::vector<std::string> wrapper;            // put before the program on the command line
  std::string path = "/usr/bin:/bin";          // its PATH
  // "NAME=value" added to its environment; without a KBW_TEST_BOOTSTRAP of its own the
  // program gets an empty one (no DHT bootstrap peers).
  std::vector<std::string> extra_env;

  // Starts the program with `args` after the usual test flags (no browser, no tray, no
  // link handler, the two ports).
  pid_t spawn(std::vector<std::string> args = {}, bool usual_flags = true);
  // The exit code of `pid` within `limit` (128 + signal when killed), or nullopt.
  std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit = util::testing::kHangGuard);
  // SIGTERM, then SIGKILL when it does not end in time.
  void stop(pid_t pid);
  // The token once the program answers "/api/ping" on its UI port with it.
  std::optional<std::string> wait_ready(std::chrono::seconds limit = util::testing::kHangGuard);

  // What the program's starts wrote to standard error so far.
  std::string stderr_text() const;
  std::filesystem::path stderr_path() const { return root / "stderr.txt"; }

  // A POST to the API with the token and any body.
  Answer request(const std::string& path, const std::string& body, const std::string& content_type) {
    return http_in(netns, ui_port, path, token, body, content_type);
  }
  // A GET of the API with the token.
  Answer get(const std::string& target) { return http_in(netns, ui_port, target, token); }
  // A POST to the API with the token; fails the test unless the status is `status`.
  util::Json post(const std::string& path, const std::string& body = "{}", int status = 200);
  // The state snapshot (null when there is no answer).
  util::Json state(const std::string& with_token);
  util::Json state() { return state(token); }

 private:
  std::vector<pid_t> running_;
};

// A home and a remote control device started and paired: named "Study" and "Laptop", the
// home sharing and the remote paired with it by its link. Each runs in the network
// namespace its Instance names.
struct PairedPrograms {
  pid_t home_pid = 0, remote_pid = 0;
  std::string home_id, remote_id;
  std::string failed;  // what went wrong; empty when both are up and paired
};
PairedPrograms start_paired(Instance& home, Instance& remote);

}  // namespace kb::e2e
