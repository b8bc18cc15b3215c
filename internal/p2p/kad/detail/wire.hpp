// The Kademlia RPC message as plain structs, with the checks that keep hostile answers
// out: bounded size and peer lists, valid peer ids, addresses that decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/p2p/kad/kad.hpp"

namespace kb::p2p::kad {

inline constexpr size_t kMaxMessageSize = 256 * 1024;
// Honest servers answer with k closer peers; lists far beyond that are refused whole.
inline constexpr size_t kMaxCloserPeers = 2 * kKadBucketSize;
inline constexpr size_t kMaxProviderPeers = 100;
inline constexpr size_t kMaxAddrsPerPeer = 64;

enum class MessageType : int { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };

struct Message {
  MessageType type = MessageType::FindNode;
  Bytes key;
  std::vector<PeerAddrs> closer;
  std::vector<PeerAddrs> providers;
  friend bool operator==(const Message&, const Message&) = default;
};

Bytes encode(const Message& m);
// Fails on a malformed message, an unknown type, a list over its limit, a peer id that
// does not decode or a peer with too many addresses. Addresses that do not decode are
// skipped (peers may know protocols we do not); a peer listed twice keeps its first entry.
Result<Message> decode(BytesView body);

}  // namespace kb::p2p::kad
