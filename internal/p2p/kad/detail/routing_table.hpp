// The k-bucket routing table: DHT servers by the length of the key prefix they share
// with us. Time is passed in; nothing here reads a clock or touches the network.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "internal/p2p/kad/detail/keyspace.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::kad {

class RoutingTable {
 public:
  RoutingTable(const PeerId& self, size_t bucket_size);

  // Adds a peer that answered us, or marks a known one as seen. A full bucket keeps its
  // old peers (long-lived peers are the likeliest to stay) and refuses the new one.
  // Returns whether the peer is in the table afterwards. Our own id is never added.
  bool add(const PeerId& peer, Clock::time_point now);
  void remove(const PeerId& peer);
  bool contains(const PeerId& peer) const;
  size_t size() const;
  std::vector<PeerId> peers() const;
  // Up to n peers, closest to `target` first.
  std::vector<PeerId> closest(const Key& target, size_t n) const;
  // The prefix lengths of the buckets that hold peers.
  std::vector<size_t> nonempty_buckets() const;

 private:
  struct Entry {
    PeerId id;
    Key key;
    Clock::time_point added, seen;
  };

  Key self_;
  size_t bucket_size_;
  mutable std::mutex mu_;
  std::array<std::vector<Entry>, 257> buckets_;  // by common prefix length
};

}  // namespace kb::p2p::kad
