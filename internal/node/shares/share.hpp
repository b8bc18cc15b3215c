// What a home shares: folder shares (a local folder) and device shares (a device of the
// home network with the ports a paired device may reach, and optionally a control
// driver), as they are kept in "shares.json", and the rules that check and normalise
// the settings of a device share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

// The control driver kinds a device share may name.
inline constexpr std::string_view kControlKinds[] = {"mhi", "shelly", "tasmota", "hue", "ha", "camera"};

struct Share {
  std::string id;                              // "s_" (folder) or "d_" (device) and 8 characters
  std::string name;                            // display name
  std::string kind;                            // "folder" or "device"
  std::string subtype;                         // device: "web", "other" or "camera"
  std::string path;                            // folder: absolute path of the shared folder
  std::string addr;                            // device: canonical IP address text
  std::vector<int> ports;                      // device: TCP ports, ascending, unique, 1..65535, at most 8
  int web = 0;                                 // device: port of the web page (one of ports), 0 = none
  bool tls = false;                            // device: the web page speaks HTTPS (only with a web port)
  std::string snap;                            // device: path (with query) of a snapshot image
  std::string rtsp;                            // device: path (with query) of the RTSP stream
  std::string ctl;                             // device: control driver kind, empty = none
  std::map<std::string, std::string> ctl_cfg;  // the driver's settings
  std::int64_t added = 0;                      // Unix milliseconds
  bool enabled = false;                        // a disabled share is neither listed to peers nor open to them

  bool is_folder() const { return kind == "folder"; }
  bool is_device() const { return kind == "device"; }
  // Whether `port` is one of the share's ports.
  bool allows_port(int port) const;
  friend bool operator==(const Share&, const Share&) = default;
};

// The settings of a device share as a caller hands them in.
struct DeviceSpec {
  std::string name;
  std::string subtype;
  std::string addr;
  std::vector<int> ports;
  int web = 0;
  bool tls = false;
  std::string snap;
  std::string rtsp;
  std::string ctl;
};

// One share as "shares.json" writes it: keys "id", "name", "kind", "subtype", "path",
// "addr", "ports", "web", "tls", "snap", "rtsp", "ctl", "ctl_cfg", "added", "enabled" in
// this order, each of "subtype" to "ctl_cfg" left out when empty, zero or false.
util::Json to_json(const Share& s);
// Adds "ports", "web", "tls", "snap", "rtsp" and "ctl" to `j` in this order, each left
// out when empty, zero or false.
void add_device_fields(util::Json& j, const Share& s);
// Reads one share; keys match exactly or else without regard to letter case, unknown
// keys are ignored. Fails on a field of the wrong type.
Result<Share> share_from_json(const util::Json& j);

// A new share id: `prefix` and 5 secure random bytes in lower-case base32 (8 characters).
std::string new_share_id(std::string_view prefix);

// True only for a private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local unicast
// (169.254/16, fe80::/10) address that is neither loopback, unspecified nor multicast.
bool device_ip_allowed(std::string_view canonical_ip);

// Parses a device address: blanks trimmed, an IPv4 address in IPv6 form taken as IPv4,
// allowed by device_ip_allowed; gives its canonical text (dotted decimal, or the RFC 5952
// form). Fails with "address must be in the local network".
Result<std::string> parse_device_addr(std::string_view text);

// The path (with query) of a device URL or path, or empty when there is none or it holds
// a blank or control character.
std::string clean_url_path(std::string_view text);

// Checks and normalises a device share's settings; the result has kind "device" and
// no id, time or state. Errors: "unsupported device type", "address must be in the
// local network", "bad port", "unsupported control", "no ports".
Result<Share> norm_device(const DeviceSpec& spec);

// Stable sort by the time added, oldest first.
void sort_shares(std::vector<Share>& shares);

// Equal without regard to ASCII letter case (the file's keys are matched so).
bool fold_equal(std::string_view a, std::string_view b);

}  // namespace kb::node
