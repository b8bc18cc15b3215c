// Pairing links ("fernhold://pair?v=2&id=…&t=…&r=…&a=…") and typed or pasted multiaddrs
// of one peer: building, reading, and turning a peer id with address texts into a dial
// target. Pure functions: no state, no locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/error.hpp"

namespace kb::node {

inline constexpr std::size_t kLinkMaxRelays = 2;
inline constexpr std::size_t kLinkMaxAddrs = 16;
inline constexpr std::size_t kLinkMaxCode = 64;

// A peer and the addresses to dial it at.
struct PeerAddrs {
  p2p::PeerId id;
  std::vector<p2p::Multiaddr> addrs;
};

// What a link or pasted addresses name: the home, the one-time code (empty when none)
// and the address texts to dial, relay circuits ("…/p2p/RELAY/p2p-circuit") first.
struct PairInput {
  std::string id;
  std::string code;
  std::vector<std::string> addrs;
};

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte "%XX" with upper-case hex digits.
std::string query_escape(std::string_view s);

// The version-2 link: id, t (when the code is not empty), r for the first 2 relays as
// given, a for the first 16 addresses without "p2p-circuit", each cut before "/p2p/".
std::string build_pair_uri_v2(std::string_view peer_id, std::string_view code, const std::vector<std::string>& addrs,
                              const std::vector<std::string>& relays);

// Up to 2 distinct relay addresses, a trailing "/p2p-circuit" taken off.
std::vector<std::string> relay_params(const std::vector<std::string>& relays);

// Reads a pairing link (anything beginning "fernhold:" in any letter case) or pasted
// multiaddrs of one peer. Errors: "empty pairing link", "invalid pairing link: …",
// "not a fernhold://pair link", "invalid peer id: …", "invalid code",
// "invalid address \"…\": …", "address must end with /p2p/PEER_ID: …",
// "addresses point to N different peers". No error text carries the code.
Result<PairInput> parse_pair_input(std::string_view input);

// The peer id with every address text that parses: a circuit address whole, any other
// cut before its first "/p2p/". Fails only on the peer id.
Result<PeerAddrs> addr_info(std::string_view peer_id, const std::vector<std::string>& addrs);

}  // namespace kb::node
