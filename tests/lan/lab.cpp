#include "tests/lan/lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/util/sys/files.hpp"

extern char** environ;

namespace kb::lan::lab {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBridge = "kblab";
constexpr int kReadyGuardMs = 60'000;  // a fake that never gets ready is a broken lab

std::string ns_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

// A fresh network namespace held by a descriptor (made on a throw-away thread, so this
// thread stays where it is).
int new_netns(std::string& why) {
  int fd = -1;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0 || (fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) < 0) {
      why = std::string("a new network namespace: ") + std::strerror(errno);
    }
  }).join();
  return fd;
}

int run_here(const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> av;
  for (const auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
  av.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, av[0], &actions, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A kernel setting of the calling thread's network namespace.
bool write_sysctl(const char* path, const char* value) {
  std::ofstream f(path);
  f << value;
  f.flush();
  return static_cast<bool>(f);
}

// `ip -batch` of these lines inside namespace `ns`; the reason on failure.
std::optional<std::string> ip_batch(int ns, const std::string& dir, const std::string& tag,
                                    const std::vector<std::string>& lines) {
  const std::string ip = system_tool("ip");
  if (ip.empty()) return "ip (iproute2) is not installed";
  const std::string file = dir + "/" + tag + ".ip";
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (!util::write_file(file, text)) return "cannot write " + file;
  if (run_in(ns, {ip, "-batch", file}) != 0) return "ip -batch of " + tag + " failed:\n" + text;
  return std::nullopt;
}

}  // namespace

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

util::Json http_answer(int status, std::string body, std::string content_type, std::string mode) {
  util::Json a = {{"status", status}, {"headers", util::Json::array()}, {"mode", mode}};
  if (!content_type.empty()) a["headers"].push_back({"Content-Type", content_type});
  // Bytes that are no valid UTF-8 travel as hex through the JSON configuration.
  a["body_hex"] = hex(body);
  return a;
}

util::Json json_answer(const util::Json& body) { return http_answer(200, body.dump(), "application/json"); }

util::Json html_answer(const std::string& title) {
  return http_answer(200, "<!DOCTYPE html><html><head><title>" + title + "</title></head><body></body></html>",
                     "text/html; charset=utf-8");
}

NetSources thread_net_sources() {
  NetSources src;
  src.arp_file = "/proc/thread-self/net/arp";
  src.route_file = "/proc/thread-self/net/route";
  return src;
}

std::string system_tool(const char* program) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = std::string(dir) + program;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

bool run_in_netns(int ns, const std::function<void()>& f, std::string* why) {
  bool joined = true;
  std::thread([&] {
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) {
      joined = false;
      if (why != nullptr) *why = std::string("setns: ") + std::strerror(errno);
      return;
    }
    f();
  }).join();
  return joined;
}

std::optional<std::string> ahead_of_load() {
  const sched_param lowest{::sched_get_priority_min(SCHED_RR)};
  if (::sched_setscheduler(0, SCHED_RR, &lowest) != 0) {
    return std::string("real-time scheduling (SCHED_RR): ") + std::strerror(errno);
  }
  return std::nullopt;
}

int run_in(int ns, const std::vector<std::string>& argv, std::string* out) {
  int rc = -1;
  if (!run_in_netns(ns, [&] { rc = run_here(argv, out); })) return -1;
  return rc;
}

namespace {

// The IPv4 name servers of this machine's resolver configuration.
std::vector<std::string> resolver_name_servers() {
  std::vector<std::string> out;
  std::ifstream conf("/etc/resolv.conf");
  for (std::string line; std::getline(conf, line);) {
    std::istringstream words(line);
    std::string key, addr;
    in_addr a{};
    if ((words >> key >> addr) && key == "nameserver" && ::inet_pton(AF_INET, addr.c_str(), &a) == 1 &&
        addr.rfind("127.", 0) != 0) {
      out.push_back(addr);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> refuse_beyond(const Lab& lab, std::size_t gateway) {
  const int ns = lab.host_ns(gateway);
  const std::string ip = system_tool("ip");
  if (ip.empty()) return "ip (iproute2) is not installed";
  bool forwarding = false;
  run_in_netns(ns, [&] { forwarding = write_sysctl("/proc/sys/net/ipv4/ip_forward", "1\n"); });
  if (!forwarding) return "forwarding cannot be switched on in the gateway's namespace";
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (run_in(ns, {ip, "route", "add", "unreachable", half}) != 0) return std::string("no unreachable route ") + half;
  }
  for (const std::string& server : resolver_name_servers()) {
    if (run_in(ns, {ip, "addr", "add", server + "/32", "dev", "lo"}) != 0) {
      return "the name server " + server + " cannot be added";
    }
  }
  return std::nullopt;
}

Lab::Lab(LabOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/kb-lan-lab-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  build();
}

Lab::~Lab() {
  for (auto& f : fakes_) {
    if (f.stdout_fd >= 0) ::close(f.stdout_fd);
    if (f.stdin_fd >= 0) ::close(f.stdin_fd);
    if (f.pid > 0) {
      ::kill(f.pid, SIGKILL);
      ::waitpid(f.pid, nullptr, 0);
    }
  }
  for (int fd : host_ns_) ::close(fd);
  if (scanner_ns_ >= 0) ::close(scanner_ns_);
  if (hub_ns_ >= 0) ::close(hub_ns_);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void Lab::build() {
  std::string why;
  if ((hub_ns_ = new_netns(why)) < 0 || (scanner_ns_ = new_netns(why)) < 0) {
    error_ = why;
    return;
  }
  for (std::size_t i = 0; i < options_.hosts.size(); ++i) {
    const int fd = new_netns(why);
    if (fd < 0) {
      error_ = why;
      return;
    }
    host_ns_.push_back(fd);
  }
  const std::string mask = "/" + std::to_string(options_.prefix);
  // The hub: the bridge and one veth end per namespace; the other end is "eth0" there.
  std::vector<std::string> hub = {"link set lo up", std::string("link add ") + kBridge + " type bridge",
                                  std::string("link set ") + kBridge + " type bridge stp_state 0 forward_delay 0",
                                  std::string("link set ") + kBridge + " up"};
  auto attach = [&](const std::string& port, int ns) {
    hub.push_back("link add " + port + " type veth peer name eth0 netns " + ns_path(ns));
    hub.push_back("link set " + port + " master " + kBridge);
    hub.push_back("link set " + port + " up");
  };
  attach("s0", scanner_ns_);
  for (std::size_t i = 0; i < host_ns_.size(); ++i) attach("h" + std::to_string(i), host_ns_[i]);
  if (auto e = ip_batch(hub_ns_, dir_, "hub", hub)) {
    error_ = *e;
    return;
  }
  const std::string subnet = options_.net + ".0" + mask;
  auto endpoint = [&](int ns, const std::string& tag, const std::string& mac, const std::vector<FakeDevice>& devices,
                      bool scanner) -> std::optional<std::string> {
    std::vector<std::string> lines = {"link set lo up"};
    if (!mac.empty()) lines.push_back("link set eth0 address " + mac);
    lines.push_back("link set eth0 up");
    int own = 0;
    for (const auto& d : devices) {
      if (d.mac.empty()) {
        lines.push_back("addr add " + d.ip + mask + " dev eth0");
        continue;
      }
      // Its own link, and everything sent from its address leaves by that link, so its
      // ARP requests and answers carry its MAC alone.
      const std::string link = "m" + std::to_string(own), table = std::to_string(100 + own);
      ++own;
      lines.push_back("link add " + link + " link eth0 address " + d.mac + " type macvlan mode bridge");
      lines.push_back("addr add " + d.ip + mask + " dev " + link);
      lines.push_back("link set " + link + " up");
      lines.push_back("rule add from " + d.ip + " table " + table);
      lines.push_back("route add " + subnet + " dev " + link + " table " + table);
      lines.push_back("route add default dev " + link + " table " + table);
    }
    if (own > 0) {
      // Each link answers ARP only for its own address and asks with it.
      std::string why;
      bool written = false;
      run_in_netns(
          ns,
          [&] {
            written = write_sysctl("/proc/sys/net/ipv4/conf/all/arp_ignore", "1") &&
                      write_sysctl("/proc/sys/net/ipv4/conf/all/arp_announce", "2");
          },
          &why);
      if (!written) return tag + ": the ARP settings of the namespace cannot be written " + why;
    }
    // The scanner's default route leads to the gateway (multicast leaves by it); a host's
    // is the link itself, so its broadcasts to 255.255.255.255 go out.
    if (!scanner) {
      lines.push_back("route add default dev eth0");
    } else if (!options_.gateway_ip.empty()) {
      lines.push_back("route add default via " + options_.gateway_ip + " dev eth0");
    }
    return ip_batch(ns, dir_, tag, lines);
  };
  if (auto e = endpoint(scanner_ns_, "scanner", options_.scanner_mac, {FakeDevice{options_.scanner_ip}}, true)) {
    error_ = *e;
    return;
  }
  for (std::size_t i = 0; i < host_ns_.size(); ++i) {
    if (auto e = endpoint(host_ns_[i], "host" + std::to_string(i), options_.hosts[i].mac, options_.hosts[i].devices,
                          false)) {
      error_ = *e;
      return;
    }
  }
  for (std::size_t i = 0; i < host_ns_.size(); ++i) {
    if (!options_.hosts[i].drop_input) continue;
    if (auto e = drop_input(host_ns_[i], "host" + std::to_string(i))) {
      error_ = options_.hosts[i].name + ": " + *e;
      return;
    }
  }
  if (auto e = make_certificate()) {
    error_ = *e;
    return;
  }
  for (std::size_t i = 0; i < host_ns_.size(); ++i) {
    if (auto e = start_fakes(i)) {
      error_ = options_.hosts[i].name + ": " + *e;
      return;
    }
  }
  error_ = wait_fakes();
}

std::optional<std::string> Lab::make_certificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return "cannot make the lab's TLS key";
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kTlsCommonName), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return "cannot sign the lab's certificate";
  auto write = [&](const std::string& path, auto writer) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = writer(f) == 1;
    std::fclose(f);
    return ok;
  };
  if (!write(dir_ + "/cert.pem", [&](FILE* f) { return PEM_write_X509(f, cert.get()); }) ||
      !write(dir_ + "/key.pem",
             [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })) {
    return "cannot write the lab's certificate";
  }
  return std::nullopt;
}

std::optional<std::string> Lab::drop_input(int ns, const std::string& tag) const {
  const std::string nft = system_tool("nft");
  if (nft.empty()) return "nft (nftables) is not installed";
  const std::string file = dir_ + "/" + tag + ".nft";
  if (!util::write_file(
          file, "table inet lab {\n  chain in {\n    type filter hook input priority 0; policy drop;\n  }\n}\n")) {
    return "cannot write " + file;
  }
  if (run_in(ns, {nft, "-f", file}) != 0) return "nft -f " + file + " failed";
  return std::nullopt;
}

std::optional<std::string> Lab::start_fakes(std::size_t host) {
  util::Json cfg = {{"devices", util::Json::array()},
                    {"tls", {{"cert", dir_ + "/cert.pem"}, {"key", dir_ + "/key.pem"}}}};
  bool any = false;
  for (const auto& d : options_.hosts[host].devices) {
    util::Json entry = d.fakes.is_object() ? d.fakes : util::Json::object();
    entry["ip"] = d.ip;
    any = any || entry.size() > 1;
    cfg["devices"].push_back(std::move(entry));
  }
  if (!any) return std::nullopt;                  // addresses only: a refusing host
  const std::string python = "/usr/bin/python3";  // Debian's, with python3-zeroconf
  if (::access(python.c_str(), X_OK) != 0) return "python3 (Debian's /usr/bin/python3) is not installed";
  const std::string tag = "host" + std::to_string(host);
  const std::string cfg_path = dir_ + "/" + tag + ".json";
  const std::string log_path = dir_ + "/" + tag + ".log";
  if (!util::write_file(cfg_path, cfg.dump(1))) return "cannot write " + cfg_path;

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return "pipe failed";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string script = KB_LAB_FAKES;
  std::vector<char*> av = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                           const_cast<char*>(cfg_path.c_str()), nullptr};
  const int ns = host_ns_[host];
  const sched_param rt{::sched_get_priority_min(SCHED_RR)};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. Standard input is the lab's pipe: the fake
    // ends when the lab closes it or dies.
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    if (log_fd >= 0) ::dup2(log_fd, 2);
    // Its answers come within the scanner's windows however busy the machine is.
    if (::sched_setscheduler(0, SCHED_RR, &rt) != 0) {
      static constexpr char kRefused[] = "real-time scheduling (SCHED_RR) refused\n";
      (void)!::write(2, kRefused, sizeof kRefused - 1);
      ::_exit(125);
    }
    ::execve(av[0], av.data(), environ);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return "fork failed";
  }
  fakes_.push_back({pid, in_pipe[1], out_pipe[0], host});
  return std::nullopt;
}

std::optional<std::string> Lab::wait_fakes() {
  // Every fake says "ready" once it listens; they start side by side (an mDNS responder
  // takes a while to claim its names).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyGuardMs);
  std::vector<std::string> said(fakes_.size());
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fakes_.size(); ++i) {
      if (fakes_[i].stdout_fd >= 0) {
        waiting.push_back({fakes_[i].stdout_fd, POLLIN, 0});
        which.push_back(i);
      }
    }
    if (waiting.empty()) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left)) <= 0) break;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      Fake& f = fakes_[which[k]];
      char buf[256];
      const ssize_t n = ::read(f.stdout_fd, buf, sizeof buf);
      if (n > 0) said[which[k]].append(buf, static_cast<std::size_t>(n));
      if (n <= 0 || said[which[k]].find("ready\n") != std::string::npos) {
        ::close(f.stdout_fd);
        f.stdout_fd = -1;
        if (n <= 0) {
          const std::string tag = "host" + std::to_string(f.host);
          return options_.hosts[f.host].name +
                 ": the fakes did not start: " + util::read_file(dir_ + "/" + tag + ".log").value_or("");
        }
      }
    }
  }
  for (const auto& f : fakes_) {
    if (f.stdout_fd >= 0) return options_.hosts[f.host].name + ": the fakes did not get ready in time";
  }
  return std::nullopt;
}

void Lab::in_scanner(const std::function<void()>& f) const { run_in_netns(scanner_ns_, f); }

std::string Lab::fakes_log() const {
  std::string all;
  for (std::size_t i = 0; i < host_ns_.size(); ++i) {
    const auto text = util::read_file(dir_ + "/host" + std::to_string(i) + ".log").value_or("");
    if (!text.empty()) all += options_.hosts[i].name + ":\n" + text;
  }
  return all;
}

}  // namespace kb::lan::lab
