// Reading the live nftables ruleset (the JSON of "nft -j list ruleset"): the chains
// that filter inbound traffic, each with the records of its rules for the program's
// port, and the rules this program put in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/firewall/records.hpp"
#include "internal/util/error.hpp"

namespace kb::firewall {

// Our rules carry a comment that begins with this.
inline constexpr std::string_view kCommentPrefix = "Kitebarrow (";

struct ChainRef {
  std::string family;  // "ip", "ip6" or "inet"
  std::string table;
  std::string name;
  auto operator<=>(const ChainRef&) const = default;
};

struct RuleRef {
  ChainRef chain;
  std::int64_t handle = 0;
};

// A filter base chain on the input hook whose policy drops, or which (itself or through
// the chains it jumps to) has a drop or reject rule not limited to other ports.
struct FilteringChain {
  ChainRef chain;
  // One record per rule of the chain and of the chains it jumps to that matches the
  // port: accept allows, drop and reject block; TCP, UDP or either; profiles
  // kProfilesPrivate with a source limit, kProfilesPublic without; app = the exe.
  std::vector<FirewallRule> rules;
};

struct Ruleset {
  std::vector<FilteringChain> filtering;
  std::vector<RuleRef> ours;  // every rule whose comment begins with kCommentPrefix
};

// Reads the listing for `exe` and `port`. Fails when it is not such a listing.
Result<Ruleset> read_ruleset(std::string_view nft_json, const std::string& exe, int port);

// "na" without filtering chains; else "blocked" when any chain blocks, "ok" when every
// chain allows TCP and UDP (mode "public" only when all are public), else "none".
FirewallState state_of(const Ruleset& rs, const std::string& exe);

}  // namespace kb::firewall
