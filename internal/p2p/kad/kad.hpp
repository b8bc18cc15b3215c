// The Kademlia DHT of libp2p ("/ipfs/kad/1.0.0") in client mode: it bootstraps from a
// peer list, keeps a routing table of DHT servers, looks up peers, publishes and finds
// provider records, and never answers queries of other peers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/util/async/worker_pool.hpp"

namespace kb::p2p {

class Host;

inline constexpr std::string_view kKadProtocol = "/ipfs/kad/1.0.0";
inline constexpr size_t kKadBucketSize = 20;  // k
inline constexpr size_t kKadAlpha = 3;        // requests in flight per lookup

// A peer id with addresses (a peer record without signature).
struct PeerAddrs {
  PeerId id;
  std::vector<Multiaddr> addrs;
  friend bool operator==(const PeerAddrs&, const PeerAddrs&) = default;
};

// The bootstrap peers of the public libp2p DHT (some are "/dnsaddr" addresses).
std::vector<PeerAddrs> default_bootstrap_peers();
// Groups "<addr>/p2p/<id>" texts by peer id, in order of appearance; a text that does not
// parse or has no trailing peer id is an error.
Result<std::vector<PeerAddrs>> parse_peer_addrs(const std::vector<std::string>& texts);

// Answers the TXT records of a DNS name (each record's strings joined). It may block:
// the DHT runs it on the worker pool of its options.
using TxtResolver = std::function<Result<std::vector<std::string>>(const std::string& name)>;
// The system resolver (res_nquery).
Result<std::vector<std::string>> system_txt_lookup(const std::string& name);
// Resolves "/dnsaddr/<domain>..." addresses through the "_dnsaddr.<domain>" TXT records,
// recursively up to a small depth, keeping the records whose trailing components match
// the address's own (its "/p2p/<id>", say). Other addresses come back as they are.
// Failures of single names only leave their addresses out.
std::vector<Multiaddr> resolve_dnsaddrs(const std::vector<Multiaddr>& addrs, const TxtResolver& txt);

struct DhtOptions {
  // null: default_bootstrap_peers(). Tests always give their own.
  std::optional<std::vector<PeerAddrs>> bootstrap_peers;
  // null: system_txt_lookup.
  TxtResolver txt_resolver;
  // Runs the look-ups of "/dnsaddr" bootstrap addresses; required, and it outlives the DHT.
  util::WorkerPool* workers = nullptr;
  size_t k = kKadBucketSize;
  size_t alpha = kKadAlpha;
  std::chrono::milliseconds dial_timeout{15000};     // each bootstrap connection
  std::chrono::milliseconds request_timeout{10000};  // one request and its answer
  std::chrono::milliseconds query_timeout{60000};    // a whole lookup
  // Upper bound on the requests of one lookup, so a network that keeps naming new
  // (fake) closer peers cannot keep it going.
  size_t max_requests = 200;
  std::function<void(std::string)> log;
};

struct BootstrapReport {
  size_t reached = 0;
  size_t total = 0;
};

class Dht : public std::enable_shared_from_this<Dht> {
 public:
  // `ex` is the executor the DHT's requests run on (the host's io_context).
  static Result<std::shared_ptr<Dht>> create(Executor ex, std::shared_ptr<Host> host, DhtOptions opts = {});
  ~Dht();

  // The bootstrap peers as configured (before "/dnsaddr" resolution).
  const std::vector<PeerAddrs>& bootstrap_peers() const;
  // Connects to every bootstrap peer at once (dial_timeout each), then refreshes.
  Task<BootstrapReport> bootstrap();
  // Fills the routing table: a lookup of our own id, then of a random id in each
  // non-empty bucket's range.
  Task<void> refresh();

  size_t routing_table_size() const;
  std::vector<PeerId> routing_table_peers() const;

  // The k closest DHT servers to `key` that answered us.
  Task<Result<std::vector<PeerAddrs>>> get_closest_peers(Bytes key);
  // The addresses of a peer: from a live connection, else by a lookup of its id.
  Task<Result<PeerAddrs>> find_peer(PeerId peer);
  // Announces this host as a provider of `cid` to the closest peers of its multihash.
  // Succeeds when at least one of them took the record.
  Task<Result<void>> provide(Cid cid);
  // Asks the network for providers of `cid`; each new provider goes to `on_provider` as
  // it arrives, which returns false to stop. `count` 0 means no limit. Ends when the
  // lookup ends; fails only when no peer could be asked.
  Task<Result<void>> find_providers(Cid cid, size_t count, std::function<bool(const PeerAddrs&)> on_provider);

  // Ends lookups at their next step; later calls fail. Idempotent.
  void close();

  struct Impl;

 private:
  explicit Dht(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kb::p2p
