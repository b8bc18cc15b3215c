// Naming and classification of scanned devices: the candidate names of the sources,
// host-name cleaning, the final name, type and kind of a record, camera brands, the MAC
// vendor table and the Shelly generation-1 models.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lan/device.hpp"

namespace kb::lan {

// Offers `value` as the name candidate of `source`; the first non-empty candidate of
// each source stays. "self" keeps the dots of the computer's own host name.
void set_name(Device& d, std::string_view source, std::string_view value);

// A host name without domain, user part, bracketed address or control characters, at
// most 48 characters; empty for addresses, long hexadecimal ids and placeholder names.
std::string clean_host_name(std::string_view s);

// Chooses the name and its source, and sets type, maker, kind and shareable. Called
// once per record at the end of a scan.
void finalize(Device& d);

struct TypeGuess {
  std::string type;   // empty when nothing tells
  std::string maker;  // empty when nothing tells
};

TypeGuess guess_type(const std::vector<std::string>& names, const std::set<std::string, std::less<>>& services,
                     const std::set<int>& ports, std::string_view vendor, std::string_view model,
                     std::string_view upnp_type, std::string_view server);

// The camera brand id that a text names ("hikvision", "tapo", "unifi", ...), or empty.
std::string guess_camera_brand(std::string_view s);

// The maker of a network adapter by its MAC (any common form), empty when unknown or
// locally administered. The vendor table is unpacked on the first lookup.
std::string mac_vendor(std::string_view mac);

bool is_airthings_mac(std::string_view mac);

// Shelly generation-1 type codes ("SHSW-1") to model names ("Shelly 1").
const std::map<std::string, std::string, std::less<>>& shelly_models();

// Writes a fingerprint verdict into a record; a verdict without brand changes nothing.
void apply_fp(Device& d, const FpResult& verdict);

// The number of rows of the vendor table (it is unpacked on the first call).
std::size_t mac_vendor_table_size();

}  // namespace kb::lan
