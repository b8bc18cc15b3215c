// The passive side of a scan: SSDP and WS-Discovery searches to the multicast group,
// mDNS browsing of the service types devices announce, and a listener for the UDP
// broadcasts of Tuya devices. Each source writes into the records only through the
// collector's add, reports nothing, and has closed its sockets and ended its tasks when
// it returns. "The deadline" of a source is the end of its part of the scan; the
// caller's cancellation ends it sooner.
//
// Seams for tests and the network lab, all in DiscoveryConfig: where the searches are
// sent (any UDP endpoint: a loopback socket of the test's own), the mDNS port, the Tuya
// ports, the Tuya key, the pauses and margins, and the HTTP client of the description
// fetches.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lan/device.hpp"
#include "internal/lan/scan_http.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::lan {

using TuyaKey = std::array<std::uint8_t, 16>;

// The key with which Tuya devices encrypt their broadcasts (AES-128).
const TuyaKey& tuya_key();

struct DiscoveryConfig {
  asio::ip::udp::endpoint ssdp_to{asio::ip::make_address_v4("239.255.255.250"), 1900};
  asio::ip::udp::endpoint wsd_to{asio::ip::make_address_v4("239.255.255.250"), 3702};
  std::uint16_t mdns_port = 5353;
  std::vector<std::uint16_t> tuya_ports = {6666, 6667, 7000};
  TuyaKey tuya_key = lan::tuya_key();
  Clock::duration ssdp_resend = std::chrono::milliseconds(700);
  Clock::duration ssdp_read_margin = std::chrono::milliseconds(1500);  // reading ends this long before the deadline
  Clock::duration wsd_resend = std::chrono::milliseconds(600);
  Clock::duration wsd_read_margin = std::chrono::milliseconds(500);
  Clock::duration description_timeout = std::chrono::milliseconds(1200);
  std::size_t max_descriptions = 24;
  ScanClient* client = nullptr;  // nullptr: the process's client

  ScanClient& http() const { return client ? *client : scan_client(); }
};

const DiscoveryConfig& default_discovery_config();

// --- SSDP ---

// The six search targets, in sending order, and the M-SEARCH request for one.
const std::vector<std::string>& ssdp_targets();
std::string m_search(std::string_view target);

// The headers of an HTTP response (status line "HTTP/x.y NNN ..."), keys in lower case,
// the first value of each kept, trimmed; nothing when the text is no HTTP response head.
std::optional<std::map<std::string, std::string>> parse_ssdp_reply(std::string_view datagram);

// The update of a search reply's sender (Via, server, Hue bridge, service, model).
void apply_ssdp_reply(Device& d, const std::map<std::string, std::string>& headers);

// The location to fetch the sender's description from: an "http" URL whose host is the
// sender's own address; empty otherwise.
std::string description_location(std::string_view location, const asio::ip::address& sender);

struct UpnpDescription {
  std::string device_type, friendly_name, manufacturer, model_name;
};

// The root element's "device" child of a UPnP description. A document that is no
// well-formed XML, or that carries a document type declaration, gives nothing; entity
// references other than XML's own are never expanded.
std::optional<UpnpDescription> parse_description(std::string_view xml);
void apply_description(Device& d, const UpnpDescription& desc);

// Sends the searches twice, reads replies until the deadline less the read margin, then
// fetches at most max_descriptions descriptions at once.
Task<void> ssdp(const DiscoveryConfig& cfg, Collector& c, Clock::time_point deadline);

// --- WS-Discovery ---

// 32 lower-case hexadecimal digits of 16 random bytes, grouped 8-4-4-4-12.
std::string new_probe_id();
// The Probe for network video transmitters with the message id "uuid:" + id.
std::string ws_probe(std::string_view id);

// The update of a ProbeMatch's sender; false, and nothing changed, when the datagram
// holds no "ProbeMatch".
bool apply_probe_match(Device& d, std::string_view datagram);

Task<void> ws_discovery(const DiscoveryConfig& cfg, Collector& c, Clock::time_point deadline);

// --- mDNS ---

// The 31 service types browsed, "_fernhold._udp" first.
const std::vector<std::string>& mdns_types();

// TXT strings as a map: split at the first "=", the key in lower case.
std::map<std::string, std::string> txt_map(const std::vector<std::string>& txt);

// What one mDNS entry tells about its device: Via, name candidates, MAC, model, brand.
void note_mdns(Device& d, std::string_view type, std::string_view instance, std::string_view host,
               const std::map<std::string, std::string>& txt);

// The whole update of one entry's address: the service, note_mdns, then the fields of
// another installation of this program, or the name and model of any other device.
void apply_mdns_entry(Device& d, std::string_view type, std::string_view instance, std::string_view host,
                      const std::map<std::string, std::string>& txt);

// Browses every type until the deadline on the named interfaces (none named: the
// interfaces that are up, multicast-capable, not loopback and have an IPv4 address).
Task<void> mdns_services(const DiscoveryConfig& cfg, Collector& c, Clock::time_point deadline,
                         std::vector<std::string> interfaces);

// --- Tuya ---

struct TuyaFrame {
  std::string id;       // empty: no readable frame
  std::string version;  // "3.3" when the frame names none
};

TuyaFrame tuya_decode(std::span<const std::uint8_t> datagram, const TuyaKey& key = tuya_key());

// The update of a datagram's sender on a Tuya port, decoded or not.
void apply_tuya(Device& d, const TuyaFrame& f);

// Listens on the Tuya ports for `listen` (or until the caller is cancelled).
Task<void> tuya_listen(const DiscoveryConfig& cfg, Collector& c, Clock::duration listen);

}  // namespace kb::lan
