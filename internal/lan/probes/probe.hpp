// The active side of the scan: UDP knocks that fill the ARP cache, TCP connect tests of
// fixed ports on every host address, HTTP questions whose answers identify well-known
// devices, and the search for a device's web page. Every failure only means less
// information. "The context" of a call is the caller's cancellation: once the caller
// is cancelled (its deadline passed), pending connects and requests end and nothing new
// is started.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/lan/homenet.hpp"
#include "internal/lan/scan_http.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::lan {

// What a fingerprint says a device is; an empty brand is no verdict. The device
// record's verdict takes these four fields as they are.
struct FpVerdict {
  std::string brand;
  std::string model;
  std::string name;
  std::string typ;

  bool operator==(const FpVerdict&) const = default;
};

// The air conditioner's verdict, given by the fingerprint and by the second look.
FpVerdict mhi_verdict();

struct WebCandidate {
  std::uint16_t port;
  bool tls;
};

// Everything the sweep takes as fixed; tests swap ports, waits and the HTTP client.
struct ProbeConfig {
  std::vector<std::uint16_t> first_ports = {80, 443, 62078, 51443, 8123, 22, 554, 8080};
  std::vector<std::uint16_t> second_ports = {8008, 3000, 8001, 1925};
  std::vector<std::uint16_t> third_ports = {8081, 8443, 445,  631,  9100, 1883, 5000, 8009, 3001, 8002,
                                            1926, 6053, 7000, 6466, 9197, 8060, 1400, 9000, 8888};
  Clock::duration first_timeout = std::chrono::milliseconds(1100);
  Clock::duration first_timeout_retry = std::chrono::milliseconds(2000);
  Clock::duration second_timeout = std::chrono::milliseconds(1100);
  Clock::duration third_timeout = std::chrono::milliseconds(900);
  std::vector<WebCandidate> web_pages = {{8123, false}, {80, false},   {443, true},   {8080, false}, {8443, true},
                                         {5000, false}, {8081, false}, {8888, false}, {9000, false}};
  std::size_t first_workers = 96;
  std::size_t second_workers = 128;
  std::size_t connects_per_host = 4;
  Clock::duration knock_wait = std::chrono::milliseconds(1200);
  Clock::duration retry_knock_wait = std::chrono::milliseconds(400);
  std::uint16_t knock_port = 9;
  Clock::duration http_timeout = kScanHttpTimeout;
  Clock::duration mhi_retry_wait = std::chrono::milliseconds(700);
  Clock::duration mhi_look_deadline = std::chrono::seconds(14);
  Clock::duration mhi_connect_timeout = std::chrono::seconds(3);
  ScanClient* client = nullptr;  // nullptr: the process's client
  // The model name of a Shelly generation-1 type code, empty when unknown; unset: the
  // table of shelly_models().
  std::function<std::string(std::string_view)> shelly_model;
  // Where a device's port is really reached (tests serve many "devices" on one
  // address at kernel-picked ports); ports not listed are used as they are.
  std::map<std::uint16_t, std::uint16_t> port_map;

  std::uint16_t real_port(std::uint16_t port) const;
  ScanClient& http() const { return client ? *client : scan_client(); }
  // "http://" or "https://" + ip + ":" + the real port + path.
  std::string url(bool tls, std::string_view ip, std::uint16_t port, std::string_view path) const;
};

const ProbeConfig& default_probe_config();

// The host addresses to sweep, network by network: the network's hosts without the
// network and broadcast addresses, the computer's own /24 for a wider network, no
// address twice and never the computer's own.
std::vector<std::string> subnet_ips(const std::vector<LocalNet>& nets);

// One zero byte to UDP port `port` of each IPv4 address, from one socket; failures and
// texts that are no address are skipped.
void knock(const Executor& ex, const std::vector<std::string>& ips, std::uint16_t port = 9);

// A connect that the device refused (the port is closed but the host is there).
bool is_refused(std::error_code ec);

// 1 connected, 0 refused, -1 anything else (time-out, unreachable, cancelled).
Task<int> tcp_probe(std::string ip, std::uint16_t port, Clock::duration timeout);

struct PortScan {
  std::vector<std::uint16_t> open;  // in list order
  bool alive = false;               // some port connected or refused
};

// The ports (as listed; connected through the config's port map), at most
// `connects_per_host` connecting at once.
Task<PortScan> probe_ports(const ProbeConfig& cfg, std::string ip, std::vector<std::uint16_t> ports,
                           Clock::duration timeout);

// The device fields that the port rules read and write.
struct PortRuleFields {
  std::string brand;
  std::string model;
  std::string hint;
};

// For a host without a verdict: 8081 makes a Sonoff "DIY", else 8123 Home Assistant,
// else 8443 without 80 an IKEA Dirigera (a brand already set stays); then 554 hints a
// camera unless the brand is IKEA Dirigera.
void apply_port_rules(const std::vector<std::uint16_t>& open, PortRuleFields& dev);

// The probes of the open ports all at once; the first verdict wins.
Task<FpVerdict> fingerprint(const ProbeConfig& cfg, std::string ip, std::vector<std::uint16_t> open);

struct WebPage {
  std::uint16_t port = 0;  // 0: none
  bool tls = false;
  bool operator==(const WebPage&) const = default;
};

// Whether an answer of a device's root address is a web page.
bool is_web_page(const HttpAnswer& a);

// The first candidate, in candidate order, among the open ports that answers a web page.
Task<WebPage> find_web_page(const ProbeConfig& cfg, std::string ip, std::vector<std::uint16_t> open);

// The air conditioner's device-information request body at Unix time `now`.
std::string mhi_request_body(std::int64_t now);
// Whether an answer's text is the air conditioner's device information.
bool mhi_hit(std::string_view body);
// Asks the air conditioner's adapter at port 51443 (http, then https; two tries).
Task<bool> probe_mhi(const ProbeConfig& cfg, std::string ip);

// What the sweep learnt of one host, for the collector's update.
struct HostFindings {
  std::string ip;
  std::vector<std::uint16_t> open;
  FpVerdict fp;
  WebPage web;  // port 0 when none was found or none was sought
};

// Where the sweep puts what it finds.
struct SweepSink {
  // Whether another source already holds a device at the address.
  std::function<bool(const std::string& ip)> known;
  // Records one host (the collector's add).
  std::function<void(const HostFindings&)> record;
};

enum class Pass { first, second };

// One host: false when it is taken as silent.
Task<bool> probe_host(const ProbeConfig& cfg, const SweepSink& sink, std::string ip, Pass pass);

// The addresses through `workers` workers; returns those that stayed silent (addresses
// reached after the caller was cancelled are dropped, not silent).
Task<std::vector<std::string>> run_probe(const ProbeConfig& cfg, const SweepSink& sink, std::vector<std::string> ips,
                                         Pass pass, std::size_t workers);

// The sweep of the local networks: knocks, the first pass, knocks of the silent ones and
// the second pass.
Task<void> subnet_probe(const ProbeConfig& cfg, const SweepSink& sink, std::vector<LocalNet> nets);

// The second look for air conditioners, one task per candidate address; `apply` writes
// the verdict when the adapter answers (under the collector's mutex, if it still holds
// the device).
Task<void> mhi_second_look(const ProbeConfig& cfg, std::vector<std::string> candidates,
                           std::function<void(const std::string& ip, const FpVerdict&)> apply);

}  // namespace kb::lan
