// A home network in network namespaces: a bridge in a hub namespace, the scanner's
// namespace and one namespace per lab host, each joined to the bridge by a veth pair.
// A host may hold many addresses; its fake devices are served by one python3 process
// (tests/lan/fakes.py) started inside it. Namespaces are held only by file descriptors
// of this process and by the fakes, which end with this process's pipe: nothing is
// named outside, and everything goes away on every way out, a crash included.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/lan/homenet.hpp"
#include "internal/util/text/json.hpp"

namespace kb::lan::lab {

// A fake HTTP answer (see fakes.py): status, headers, body and how it is sent.
util::Json http_answer(int status, std::string body, std::string content_type = "", std::string mode = "whole");
util::Json json_answer(const util::Json& body);
util::Json html_answer(const std::string& title);
// Bytes as lower-case hexadecimal, the form fakes.py takes raw bytes in.
std::string hex(std::string_view bytes);

// One device of a host: its fakes.py entry without "ip" (which the lab fills in).
struct FakeDevice {
  std::string ip;
  util::Json fakes = util::Json::object();
  // A link address of its own (a macvlan on the host's link, which then answers ARP for
  // this address alone); empty: the host's.
  std::string mac{};
};

struct Host {
  std::string name;  // for messages only
  std::string mac;   // the host's link address; empty: the kernel's choice
  std::vector<FakeDevice> devices;
  bool drop_input = false;  // a firewall drops every IP packet it receives (ARP still answers)
};

struct LabOptions {
  std::string net = "10.77.0";  // the first three bytes of every lab address
  int prefix = 24;
  std::string scanner_ip = "10.77.0.2";
  std::string scanner_mac;  // empty: the kernel's choice
  // The default route of the scanner (multicast leaves by it); empty for none. The
  // gateway's address belongs to a host of the lab when it should answer.
  std::string gateway_ip = "10.77.0.1";
  std::vector<Host> hosts;
};

class Lab {
 public:
  explicit Lab(LabOptions options);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Why the lab could not be built (a missing tool or permission), empty when it stands.
  const std::optional<std::string>& error() const { return error_; }
  const LabOptions& options() const { return options_; }

  // The namespace of the scanner, for setns().
  int scanner_ns() const { return scanner_ns_; }
  // The namespace of host `i` (in the options' order).
  int host_ns(std::size_t i) const { return host_ns_.at(i); }

  // Runs `f` on a thread of its own inside the scanner's namespace and waits for it:
  // sockets it opens, threads and processes it starts belong to the lab.
  void in_scanner(const std::function<void()>& f) const;

  // The standard error of the fakes so far (for failure messages).
  std::string fakes_log() const;

  // A self-signed certificate and key with this common name, made once per lab.
  static constexpr const char* kTlsCommonName = "lab-device.local";

 private:
  void build();
  std::optional<std::string> make_certificate();
  std::optional<std::string> drop_input(int ns, const std::string& tag) const;
  std::optional<std::string> start_fakes(std::size_t host);
  std::optional<std::string> wait_fakes();

  LabOptions options_;
  std::optional<std::string> error_;
  std::string dir_;  // configuration files, certificate, logs
  int hub_ns_ = -1;
  int scanner_ns_ = -1;
  std::vector<int> host_ns_;
  struct Fake {
    pid_t pid = -1;
    int stdin_fd = -1;   // the fake ends when this closes
    int stdout_fd = -1;  // until it said "ready"
    std::size_t host = 0;
  };
  std::vector<Fake> fakes_;
};

// The network readings of the namespace of the calling thread. "/proc/net" shows the
// namespace of the process's main thread, so a thread moved into the scanner's namespace
// reads its ARP table and routes from "/proc/thread-self/net".
NetSources thread_net_sources();

// Runs `f` on a thread that joined network namespace `ns` first, and waits for it.
// False (with the reason in `why`) when the thread could not join.
bool run_in_netns(int ns, const std::function<void()>& f, std::string* why = nullptr);

// Puts the calling thread, and the threads it starts from then on, in the lowest
// real-time scheduling class, ahead of every ordinary process: the scanner's time windows
// (an answer within 1.2 s, say) then hold however loaded the machine is, as they hold on
// a quiet one. The lab's fakes run in that class too. The reason when the system refuses.
std::optional<std::string> ahead_of_load();

// An absolute path to a system tool (ip, nmap, python3 of the system), empty if missing.
std::string system_tool(const char* program);

// Makes host `gateway` (in the options' order; it holds the gateway's address) a router
// that routes nowhere beyond the lab, where this machine's name servers answer that
// nothing listens: what a program in the lab sends out of it (reverse names asked of the
// system's resolver, say) fails at once instead of waiting out its time-outs. The reason
// when that cannot be set up.
std::optional<std::string> refuse_beyond(const Lab& lab, std::size_t gateway);

// Runs argv (absolute path first) in namespace `ns` (-1: here); its exit code, -1 when it
// did not run. Its standard output goes to `out` when given.
int run_in(int ns, const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace kb::lan::lab
