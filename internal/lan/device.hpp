// The record of one device that a network scan finds, its JSON form for the page, the
// working set of one scan, and the small text routines every discovery source uses.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/async/asio.hpp"
#include "internal/util/text/json.hpp"

namespace kb::lan {

// A device fingerprint's verdict; empty when no fingerprint matched.
struct FpResult {
  std::string brand;
  std::string model;
  std::string name;
  std::string typ;

  bool operator==(const FpResult&) const = default;
};

struct Device {
  std::string ip;  // the key in the collector
  std::string name;
  std::string vendor;
  std::string model;
  std::string kind;                   // the final type, "other" or "fernhold"
  std::vector<std::string> services;  // sorted when written
  bool shareable = false;
  std::string peer_id;
  bool pairing = false;
  std::string mac;  // lower case with colons
  std::string type;
  std::string maker;
  std::string brand;
  std::string role;  // "self" or "router"
  std::vector<int> ports;
  int web_port = 0;
  bool web_tls = false;
  std::vector<std::string> via;
  std::string source;  // the name source that gave `name`

  // Not written to the page:
  std::map<std::string, std::string> names;  // name candidates by source
  std::set<int> port_set;                    // open TCP ports found by the probes
  std::string ssdp_type;                     // UPnP device type, lower case
  std::string server;                        // server texts of SSDP and HTTP answers
  std::string hint;                          // "camera" or "iot"
  FpResult fp;                               // this scan's live fingerprint verdict
};

// Keys in record order; "vendor", "model", "peer_id", "pairing", "mac", "type", "maker",
// "brand", "role", "ports", "web_tls", "via" and "nameSource" are left out when empty
// or false; "services" is null when there is none.
util::Json device_json(const Device& d);

// Private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local unicast (169.254/16,
// fe80::/10); IPv4 in IPv6 form counts as IPv4.
bool scan_address_allowed(const asio::ip::address& ip);

// The records of one scan, keyed by IP text. Every read or change during a scan holds
// `mu`.
struct Collector {
  std::mutex mu;
  std::map<std::string, Device> m;

  // Runs `update` under `mu` on the record of `ip`, made with only `ip` set when new.
  // An absent address or one that `scan_address_allowed` refuses is ignored.
  void add(const std::optional<asio::ip::address>& ip, const std::function<void(Device&)>& update);
};

// Trimmed of white space, every character below 32 and 127 removed, then at most `max`
// code points; invalid UTF-8 bytes become U+FFFD.
std::string clean(std::string_view s, std::size_t max);

// Both texts IP addresses: their 16-byte forms compared; otherwise the texts.
bool ip_less(std::string_view a, std::string_view b);

std::string first_non_empty(std::initializer_list<std::string_view> texts);

void add_via(Device& d, std::string_view via);
// A service name from the network is made valid UTF-8 first.
void add_svc(Device& d, std::string_view service);

// Trimmed of white space and in lower case.
std::string norm_mac(std::string_view mac);

}  // namespace kb::lan
