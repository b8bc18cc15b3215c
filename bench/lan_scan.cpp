// The network scan against nmap, side by side in one lab: a /24 of namespaces on a
// bridge with 61 responders of many kinds (one namespace answers many addresses) and
// 192 silent addresses. Measures the time to a complete list for our scan and for
// Debian's nmap in three runs (-sn; -sT over the scan's 31 ports; -sT -sV
// --version-light over them), all from the scanner's namespace. The whole benchmark
// runs in a network namespace of its own: nothing reaches a real network.
//
//   kb_bench_lan_scan
//
// Ours is the whole scan with the routes' limits (45 s, 4 s of listening); the sweep
// (knocks, both passes, fingerprints, web pages) and the NetBIOS and LLMNR names of what
// it found are then timed alone, as the phases that explain it.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bench/support.hpp"
#include "internal/lan/homenet.hpp"
#include "internal/lan/identify/names.hpp"
#include "internal/lan/probes/probe.hpp"
#include "internal/lan/scan.hpp"
#include "tests/lan/lab.hpp"

namespace kb::bench {
namespace lab = lan::lab;
namespace {

using lab::html_answer;
using lab::json_answer;
using util::Json;

const std::string kNet = "10.78.0";
constexpr int kHosts = 6;         // namespaces of responders
constexpr int kPerHost = 10;      // addresses each
constexpr int kFirstDevice = 10;  // .10 to .69; the gateway at .1, the scanner at .2

std::string ip_of(int last) { return kNet + "." + std::to_string(last); }

Json http_on(int port, Json routes, Json fallback) {
  return {{"port", port}, {"tls", false}, {"routes", std::move(routes)}, {"default", std::move(fallback)}};
}

// The n-th responder: a rotation of the kinds a home holds.
Json responder(int n) {
  switch (n % 8) {
    case 0:  // a Shelly relay
      return {{"http",
               {http_on(80,
                        {{"/shelly", json_answer({{"type", "SHSW-1"}, {"mac", "AABBCC"}})},
                         {"/settings", json_answer({{"name", "relay " + std::to_string(n)}})}},
                        html_answer("Shelly"))}}};
    case 1:  // a camera
      return {{"http", {http_on(80, Json::object(), lab::http_answer(401, ""))}}, {"open", {554}}};
    case 2:  // a Cast device
      return {{"http",
               {http_on(8008, {{"/setup/eureka_info", json_answer({{"name", "cast " + std::to_string(n)}})}},
                        lab::http_answer(404, ""))}},
              {"open", {8009}}};
    case 3:  // a printer
      return {{"http", {http_on(80, Json::object(), html_answer("Printer"))}}, {"open", {631, 9100}}};
    case 4:  // a NAS
      return {{"http", {http_on(5000, Json::object(), html_answer("NAS"))}},
              {"open", {22, 445}},
              {"udp", {{{"port", 137}, {"netbios", "NAS" + std::to_string(n)}}}}};
    case 5:  // Home Assistant
      return {{"http", {http_on(8123, Json::object(), html_answer("Home Assistant"))}}};
    case 6:  // a computer: ssh and its names
      return {{"open", {22}},
              {"udp", {{{"port", 137}, {"netbios", "PC" + std::to_string(n)}}, {{"port", 5355}, {"ptr", "pc.local"}}}}};
    default:  // a phone: nothing open, refuses every port
      return Json::object();
  }
}

lab::LabOptions bench_lab() {
  lab::LabOptions o;
  o.net = kNet;
  o.prefix = 24;
  o.scanner_ip = ip_of(2);
  o.gateway_ip = ip_of(1);
  o.hosts.push_back({"gateway", "", {{ip_of(1), {{"http", {http_on(80, Json::object(), html_answer("Router"))}}}}}});
  for (int h = 0; h < kHosts; ++h) {
    lab::Host host{"responders" + std::to_string(h), "", {}};
    for (int k = 0; k < kPerHost; ++k) {
      const int n = h * kPerHost + k;
      host.devices.push_back({ip_of(kFirstDevice + n), responder(n)});
    }
    o.hosts.push_back(host);
  }
  return o;
}

std::set<std::string> responders(const lab::LabOptions& o) {
  std::set<std::string> all;
  for (const auto& h : o.hosts) {
    for (const auto& d : h.devices) all.insert(d.ip);
  }
  return all;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct NmapRun {
  double seconds = 0;
  std::set<std::string> up;
  bool ran = false;
};

// nmap from the scanner's namespace, its grepable report read for the hosts it found up.
NmapRun nmap(const lab::Lab& lab, const std::string& path, std::vector<std::string> args) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-n", "-oG", "-", kNet + ".0/24"});
  NmapRun r;
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  const int rc = lab::run_in(lab.scanner_ns(), argv, &out);
  r.seconds = seconds_since(start);
  r.ran = rc == 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "Host: 10.78.0.10 ()\tStatus: Up" and "Host: 10.78.0.10 ()\tPorts: ..."
    if (line.rfind("Host: ", 0) != 0) continue;
    const std::string ip = line.substr(6, line.find(' ', 6) - 6);
    if (line.find("Status: Up") != std::string::npos || line.find("Ports:") != std::string::npos) r.up.insert(ip);
  }
  return r;
}

std::string port_list() {
  const auto& cfg = lan::default_probe_config();
  std::string out;
  for (const auto* list : {&cfg.first_ports, &cfg.second_ports, &cfg.third_ports}) {
    for (auto p : *list) {
      if (!out.empty()) out += ',';
      out += std::to_string(p);
    }
  }
  return out;
}

int run_bench() {
  const lab::LabOptions options = bench_lab();
  const std::set<std::string> all = responders(options);
  lab::Lab lab(options);
  if (lab.error()) {
    std::fprintf(stderr, "lan_scan: the lab cannot be built: %s\n", lab.error()->c_str());
    return 1;
  }

  // Ours: the whole scan.
  std::set<std::string> found;
  double ours = 0;
  lab.in_scanner([&] {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    util::WorkerPool pool(8);
    lan::IdentCache cache;  // in memory: nothing is kept between runs
    lan::ScanOptions opt = lan::default_scan_options();
    opt.net = lab::thread_net_sources();
    opt.workers = &pool;
    opt.cache = &cache;
    const auto start = std::chrono::steady_clock::now();
    const auto devices = run(io, lan::scan(Clock::now() + std::chrono::seconds(45), std::chrono::seconds(4), {}, opt));
    ours = seconds_since(start);
    for (const auto& d : devices) found.insert(d.ip);
    guard.reset();
    runner.join();
    pool.shutdown();
  });

  // The phases alone: the sweep, then the names of what it found.
  std::set<std::string> swept;
  double sweep_s = 0, names_s = 0;
  std::size_t named = 0;
  lab.in_scanner([&] {
    const auto nets = lan::local_nets(lab::thread_net_sources());
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });  // one I/O thread, as the scan's own tests
    std::mutex mu;
    lan::SweepSink sink{[](const std::string&) { return false; },
                        [&](const lan::HostFindings& f) {
                          std::lock_guard lk(mu);
                          swept.insert(f.ip);
                        }};
    const auto start = std::chrono::steady_clock::now();
    run(io, lan::subnet_probe(lan::default_probe_config(), sink, nets));
    sweep_s = seconds_since(start);
    const std::vector<std::string> ips(swept.begin(), swept.end());
    const auto names_start = std::chrono::steady_clock::now();
    auto both = [&]() -> Task<std::size_t> {
      using namespace asio::experimental::awaitable_operators;
      auto [nb, ll] = co_await (
          lan::udp_ask(ips, lan::kNetbiosPort, lan::netbios_queries(), lan::parse_netbios, lan::kScanHttpTimeout) &&
          lan::udp_ask(ips, lan::kLlmnrPort, lan::llmnr_queries(), lan::parse_dns_ptr, lan::kScanHttpTimeout));
      co_return nb.size() + ll.size();
    };
    named = run(io, both());
    names_s = seconds_since(names_start);
    guard.reset();
    runner.join();
  });
  std::size_t ours_found = 0;
  for (const auto& ip : all) ours_found += found.count(ip);

  const std::string nmap_path = lab::system_tool("nmap");
  NmapRun sn, connect, identify;
  if (nmap_path.empty()) {
    std::fprintf(stderr, "lan_scan: nmap is not installed (Debian's nmap; scripts/setup installs it)\n");
  } else {
    const std::string ports = port_list();
    sn = nmap(lab, nmap_path, {"-sn"});
    connect = nmap(lab, nmap_path, {"-sT", "-p", ports});
    identify = nmap(lab, nmap_path, {"-sT", "-sV", "--version-light", "-p", ports});
  }
  auto ratio = [&](const NmapRun& r) { return r.ran && r.seconds > 0 ? ours / r.seconds : 0.0; };
  std::printf("lan_scan: ours=%.1f sn=%.1f connect=%.1f identify=%.1f vs_identify=%.2f vs_connect=%.2f found=%zu/%zu\n",
              ours, sn.seconds, connect.seconds, identify.seconds, ratio(identify), ratio(connect), ours_found,
              all.size());
  auto responders_in = [&](const NmapRun& r) {
    std::size_t n = 0;
    for (const auto& ip : all) n += r.up.count(ip);
    return n;
  };
  std::printf("lan_scan phases: sweep=%.1f names=%.1f (%zu names); nmap found: sn=%zu connect=%zu identify=%zu\n",
              sweep_s, names_s, named, responders_in(sn), responders_in(connect), responders_in(identify));
  return ours_found == all.size() ? 0 : 2;
}

}  // namespace
}  // namespace kb::bench

int main() {
  kb::bench::print_load();
  // Everything below, the lab's tools and nmap included, lives in a namespace of its own.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("lan_scan: unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  return kb::bench::run_bench();
}
