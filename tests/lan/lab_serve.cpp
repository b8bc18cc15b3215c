// Holds a home-network lab for a test written in another language (the browser tests of
// tests/web). Reads the lab's layout as one JSON line on standard input:
//   {"net", "prefix", "scanner_ip", "scanner_mac", "gateway_ip", "gateway_host",
//    "hosts": [{"name", "mac", "drop_input", "devices": [{"ip", "mac", "fakes"}]}]}
// ("fakes" is a device's tests/lan/fakes.py entry without "ip"; "gateway_host", when
// given, is the host made a router to nowhere, see refuse_beyond), builds it and writes
// one JSON line: {"scanner": namespace path, "hosts": [namespace paths]}, or {"error"}
// with exit code 2 when the lab cannot be built here. The paths (/proc/PID/fd/N) serve
// `nsenter --net=` while this process lives; it takes the lab down when its standard
// input ends.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "internal/util/text/json.hpp"
#include "tests/lan/lab.hpp"

namespace {

namespace lab = kb::lan::lab;
using kb::util::Json;

lab::LabOptions layout_of(const Json& j) {
  lab::LabOptions o;
  o.net = j.value("net", o.net);
  o.prefix = j.value("prefix", o.prefix);
  o.scanner_ip = j.value("scanner_ip", o.scanner_ip);
  o.scanner_mac = j.value("scanner_mac", o.scanner_mac);
  o.gateway_ip = j.value("gateway_ip", o.gateway_ip);
  for (const auto& h : j.value("hosts", Json::array())) {
    lab::Host host{h.value("name", ""), h.value("mac", ""), {}, h.value("drop_input", false)};
    for (const auto& d : h.value("devices", Json::array())) {
      host.devices.push_back(lab::FakeDevice{d.value("ip", ""), d.value("fakes", Json::object()), d.value("mac", "")});
    }
    o.hosts.push_back(std::move(host));
  }
  return o;
}

std::string ns_path_of(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

int say(const Json& line) {
  std::cout << line.dump() << std::endl;
  return std::cout ? 0 : 1;
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return say({{"error", "no layout on standard input"}}) + 2;
  const Json layout = Json::parse(line, nullptr, false);
  if (!layout.is_object()) return say({{"error", "the layout is no JSON object"}}) + 2;
  lab::Lab l(layout_of(layout));
  if (l.error()) return say({{"error", *l.error()}}) + 2;
  if (layout.contains("gateway_host")) {
    const auto gateway = layout.value("gateway_host", std::size_t{0});
    if (gateway >= l.options().hosts.size()) return say({{"error", "gateway_host names no host"}}) + 2;
    if (auto why = lab::refuse_beyond(l, gateway)) return say({{"error", *why}}) + 2;
  }
  Json hosts = Json::array();
  for (std::size_t i = 0; i < l.options().hosts.size(); ++i) hosts.push_back(ns_path_of(l.host_ns(i)));
  if (say({{"scanner", ns_path_of(l.scanner_ns())}, {"hosts", hosts}}) != 0) return 1;
  // Until the test lets go.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
