// The network scan: the passive sources and the port sweep side by side, the ARP table
// merged in, the identification pass (own computer, gateway, Home Assistant check,
// reverse names, page titles, certificate names, ONVIF answers, NetBIOS and LLMNR
// names), the second look for air conditioners, the identity cache, and one sorted
// list. A scan never fails and reports nothing: what does not answer adds nothing, and
// a source or lookup that throws ends alone.
//
// Every outside dependency is a seam of ScanOptions, so tests and the network lab can
// run the real scan on addresses of their own: the network readings (interfaces, ARP
// and route files), the discovery and sweep settings (ports, targets, waits), the name
// query ports, the host name, the reverse lookup, the identity cache and the phase
// limits.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/lan/device.hpp"
#include "internal/lan/discovery/discovery.hpp"
#include "internal/lan/homenet.hpp"
#include "internal/lan/identify/ident_cache.hpp"
#include "internal/lan/identify/names.hpp"
#include "internal/lan/probes/probe.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/async/worker_pool.hpp"

namespace kb::lan {

struct ScanOptions {
  NetSources net = system_net_sources();
  DiscoveryConfig discovery = default_discovery_config();
  ProbeConfig probe = default_probe_config();  // also maps the identification pass's ports
  IdentCache* cache = nullptr;                 // nullptr: the process's cache
  util::WorkerPool* workers = nullptr;         // blocking reads and look-ups; nullptr: the scanner's own
  // The computer's host name; empty when unknown.
  std::function<std::string()> host_name;
  // The blocking reverse look-up of an IPv4 text, empty for none (the system resolver).
  std::function<std::string(const std::string& ip)> reverse_lookup;
  std::uint16_t netbios_port = kNetbiosPort;
  std::uint16_t llmnr_port = kLlmnrPort;

  Clock::duration multicast_extra = std::chrono::milliseconds(1500);  // beyond the listening time
  Clock::duration tuya_listen = std::chrono::seconds(6);
  Clock::duration sweep_limit = std::chrono::seconds(34);
  Clock::duration naming_limit = std::chrono::milliseconds(3500);
  Clock::duration name_wait = std::chrono::milliseconds(1500);       // NetBIOS and LLMNR
  Clock::duration lookup_timeout = std::chrono::milliseconds(1500);  // each request, connect, handshake, look-up
  std::size_t identify_slots = 24;
};

const ScanOptions& default_scan_options();

// The scan of the local networks, ending by `deadline` (the routes give 45 s) or the
// caller's cancellation; `listen` is the multicast sources' listening time, and
// `interfaces` names the interfaces of the mDNS browse (empty: the browser's choice).
Task<std::vector<Device>> scan(Clock::time_point deadline, Clock::duration listen, std::vector<std::string> interfaces,
                               const ScanOptions& opt = default_scan_options());

// --- the pieces of the scan ---

// Where the sweep writes into the collector.
SweepSink sweep_sink(Collector& c);
// The update of a record with what the sweep learnt of its host.
void apply_findings(Device& d, const HostFindings& f);

// Whether a device is worth a second look for an air conditioner.
bool mhi_candidate(const Device& d);

// The rank of a record in the result: the own computer first, other installations, the
// router, branded devices and cameras, the rest, devices of kind "other" last.
int scan_rank(const Device& d);
// Rank, then ip_less.
void sort_scan_result(std::vector<Device>& devices);

// Whether an ARP entry may add a device: a unicast MAC, an address of the local networks
// that is neither a network nor a broadcast address.
bool arp_entry_taken(const std::string& ip, const std::string& mac, const std::vector<std::string>& nets);

// The title of a page: the first <title> of at most 120 characters without "<", white
// space runs made one blank; empty when none.
std::string page_title(std::string_view body);

// The 200-byte GetSystemDateAndTime request and whether an answer is an ONVIF device's.
const std::string& onvif_request_body();
bool onvif_accepted(std::string_view answer);

// The subject common name of the certificate at ip:port, empty when there is none, it
// is the address itself or "localhost". No server name is sent and nothing is checked.
Task<std::string> tls_cn(std::string ip, std::uint16_t port, Clock::duration timeout);

// The identification pass over the collector (after the discovery phase).
Task<void> identify(const ScanOptions& opt, Collector& c, const std::vector<LocalNet>& nets,
                    const std::set<std::string>& own, Clock::time_point deadline);

}  // namespace kb::lan
