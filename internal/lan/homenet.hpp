// The IPv4 networks this computer sits in, its default gateway and the ARP table, and
// the network signature made of them, by which the home network is recognised. Every
// call reads interfaces, files and commands afresh; nothing here fails: what cannot be
// read adds nothing. The sources are a seam, so tests feed interfaces, files and
// stand-in commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/async/asio.hpp"
#include "internal/util/text/json.hpp"

namespace kb::lan {

// The signature of the current network; JSON keys "nets", "gw", "gwmac", each left out
// when empty.
struct NetSig {
  std::vector<std::string> nets;  // CIDR texts, unique, sorted as texts
  std::string gw;                 // the default gateway's IPv4 address
  std::string gwmac;              // its MAC from the ARP table, lower case with colons

  bool empty() const { return nets.empty(); }
  bool operator==(const NetSig&) const = default;
};

util::Json net_sig_json(const NetSig& sig);
// Reads a signature as Go's decoder does: keys matched without regard to letter case,
// unknown keys and nulls ignored; a wrong type or no object is no signature.
std::optional<NetSig> parse_net_sig(std::string_view text);

// One address of one interface, as the system lists it.
struct IfaceAddr {
  asio::ip::address ip;
  std::vector<std::uint8_t> mask;  // empty when the address carries no mask
};

struct Iface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::vector<IfaceAddr> addrs;
};

// The system's interfaces with their addresses, in the system's order (getifaddrs).
std::vector<Iface> system_interfaces();

// One qualifying local address and its network (narrowed to its /24 when wider).
struct LocalNet {
  asio::ip::address_v4 ip;
  asio::ip::address_v4 net;
  std::array<std::uint8_t, 4> mask{};

  std::string cidr() const;  // "192.168.1.0/24"
  bool operator==(const LocalNet&) const = default;
};

// The private IPv4 networks of interfaces that are up and neither loopback, nor
// point-to-point, nor virtual, VPN or container links by their names.
std::vector<LocalNet> iface_nets(const std::vector<Iface>& ifaces);

// Where the live readings come from.
struct NetSources {
  std::function<std::vector<Iface>()> interfaces = system_interfaces;
  std::filesystem::path arp_file = "/proc/net/arp";
  std::filesystem::path route_file = "/proc/net/route";
  // Run, with absolute paths, when the files cannot be read.
  std::vector<std::string> arp_command = {"/usr/sbin/arp", "-a"};
  std::vector<std::string> route_command = {"/usr/sbin/route", "print", "-4", "0.0.0.0"};
  std::chrono::milliseconds command_deadline{3000};
  // A file with one signature that replaces the live reading of current_net; by
  // default the environment's KBW_TEST_NETFILE as it was at start.
  std::filesystem::path test_net_file;
};

// The program's sources.
const NetSources& system_net_sources();

// The current signature (the test file's when it names a readable signature).
NetSig current_net(const NetSources& src = system_net_sources());

// "same", "other" or "unknown": whether the current network is the home network.
std::string net_relation(const NetSig& home, const NetSig& current);

// Whether `ip` parses and lies inside one of the networks that parse.
bool in_nets(std::string_view ip, const std::vector<std::string>& nets);

// Whether some network of `a` and some of `b` overlap (networks that do not parse are
// skipped).
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b);

std::vector<LocalNet> local_nets(const NetSources& src = system_net_sources());

// One "192.168.1.23 in 192.168.1.0/24" per local network, in the order of local_nets.
std::vector<std::string> local_subnets(const NetSources& src = system_net_sources());

// IPv4 text to MAC (lower case, colons); empty when nothing could be read. Without the
// "/proc" files this and default_gateway run a command (up to the deadline): call them
// from the worker pool, not from an I/O thread.
std::map<std::string, std::string> arp_table(const NetSources& src = system_net_sources());

// The default gateway's IPv4 text, empty when none was found.
std::string default_gateway(const NetSources& src = system_net_sources());

// "iphone", "android" or "router": what a gateway address says about the gateway.
std::string gateway_kind(std::string_view ip);

// The readers of the tables' texts.
std::map<std::string, std::string> parse_proc_arp(std::string_view text);
std::map<std::string, std::string> parse_arp_output(std::string_view text);
std::string parse_proc_route(std::string_view text);
std::string parse_route_output(std::string_view text);

}  // namespace kb::lan
