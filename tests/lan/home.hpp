// The lab's standard home network: a /26 with a gateway, the scanner and the fake
// devices every source of the scan meets at home, honest and hostile. Tests of the
// sweep, the names and the whole scan share it, so each address below is one device.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/lan/lab.hpp"

namespace kb::lan::lab {

inline constexpr const char* kHomeNet = "10.77.0";
inline constexpr int kHomePrefix = 26;
std::string home_ip(int last);

// The last byte of each device's address.
enum HomeHost : int {
  kGateway = 1,  // router page, reverse-name server on port 53
  kScanner = 2,
  kUpnp = 3,     // SSDP media renderer with its description
  kOnvifCamera,  // WS-Discovery camera with RTSP and the ONVIF device service
  kPrinter,      // mDNS "_ipp._tcp"
  kSpeaker,      // mDNS "_raop._tcp" and "_spotify-connect._tcp"
  kPeer,         // mDNS "_fernhold._udp", another installation
  kTuyaPlain,    // Tuya broadcasts in plain JSON (6666)
  kTuyaCipher,   // Tuya broadcasts encrypted (6667)
  kShellyGen1 = 10,
  kShellyGen2,
  kTasmota,
  kHue,
  kAircon,
  kSamsung,
  kCast,
  kPhilips,
  kLg,
  kHomeAssistant,
  kSonoff,
  kDirigera,
  kCamera,              // RTSP and a 401 page
  kTlsDevice,           // HTTPS page; NetBIOS and LLMNR names
  kSlowWeb,             // slow-loris header, endless body; short NetBIOS answer, pointer loop
  kJsonPage,            // JSON for a page, a redirect; an oversized NetBIOS datagram
  kBadText,             // names that are no UTF-8
  kRefusing,            // refuses every port
  kBadXml = 31,         // SSDP: a description that is no XML
  kEntityBomb,          // SSDP: a description with nested entities
  kEndlessDescription,  // SSDP: a description without end
  kForeignLocation,     // SSDP: a Location on another host
  kRedirectLocation,    // SSDP: a Location that redirects
  kHugeDatagram,        // SSDP: a reply larger than any read
  kBadTextDescription,  // SSDP: a friendlyName that is no UTF-8
  kOnvifEcho,           // ONVIF device service that echoes the request
  kFakeHomeAssistant,   // port 8123 with a page of something else
  kFirewalled,          // drops every packet: silent, yet in the ARP table
};

// Addresses that nobody holds: silent hosts.
std::vector<int> home_silent_hosts();

// The link address of each device of the "iot" host: an Espressif prefix and the last
// byte of its address, so each answers ARP as a device of its own.
std::string iot_mac(int last);
inline constexpr const char* kRefusingMac = "02:00:00:00:00:1b";
inline constexpr const char* kFirewalledMac = "02:00:00:00:00:28";
inline constexpr const char* kPeerId = "12D3KooWLabPeer";

// The 16-byte key of the Tuya broadcasts, and a broadcast frame whose payload is the
// JSON text as it is (`key` empty) or encrypted under `key` (AES-128-ECB, PKCS#7).
std::array<std::uint8_t, 16> tuya_broadcast_key();
std::string tuya_frame(std::string_view json, const std::array<std::uint8_t, 16>* key);

LabOptions home_network();

}  // namespace kb::lan::lab
