// The texts and keys of the reachability: the user's relay list, the key a home
// announces itself under, and addresses grouped by their relay.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/reach/dialer.hpp"
#include "internal/p2p/kad/kad.hpp"

namespace kb::node {

// Multiaddrs ending in "/p2p/<relay id>", separated by blanks, tabs, line breaks or
// commas; the addresses of one relay are grouped into one record, in order.
Result<std::vector<PeerAddrInfo>> parse_addr_info_list(std::string_view text);

// The key a home announces itself under: CIDv1, raw, SHA-256 of "fernhold/host/v1/" and
// the base58 peer id.
p2p::Cid rendezvous_cid(const p2p::PeerId& peer);
// The addresses by the id of the relay they run through (the last "/p2p/" before any
// "/p2p-circuit"); addresses without "/p2p/" are left out.
std::map<std::string, std::vector<p2p::Multiaddr>> group_by_relay(const std::vector<p2p::Multiaddr>& addrs);

}  // namespace kb::node
