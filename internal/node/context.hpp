// What the node's services may ask of the node that owns them: its options and clocks,
// its events, its outbound streams, the paired check and the node-wide limits. A service
// holds a reference to this and never sees the node itself, so the node's public face
// stays its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/events.hpp"
#include "internal/node/gate/limiter.hpp"
#include "internal/node/options.hpp"
#include "internal/node/transfer/reserve.hpp"
#include "internal/p2p/host/host.hpp"

namespace kb::node {

class NodeContext {
 public:
  // The options after the node filled the defaults; read-only.
  virtual const Options& opt() const = 0;
  // The executor the node was made with (not a connection's strand).
  virtual const Executor& executor() const = 0;
  // The node's wall clock (Options::now).
  std::chrono::system_clock::time_point now() const { return opt().now(); }
  // Hands an event to on_event on the calling task.
  virtual void emit(const Event& e) const = 0;
  // This device's peer id.
  virtual const p2p::PeerId& peer_id() const = 0;
  // A weak handle on the node's life: a service's timers and handlers lock it before they
  // touch the service, and hold it while they do.
  virtual std::weak_ptr<const void> lifetime() const = 0;

  // Whether the server host runs.
  virtual bool running() const = 0;
  // Closes every connection of the server host to the peer (nothing when the home does
  // not share or the text is no peer id).
  virtual void close_peer(const std::string& peer) = 0;

  // Connects to the peer and opens a stream for `protocol` (see Node::open).
  virtual Task<Result<std::shared_ptr<p2p::MuxedStream>>> open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                               std::string protocol,
                                                               Clock::time_point until = Clock::time_point::max()) = 0;
  // Runs the outbound exchange `op`, once more over fresh connections when it failed in
  // a way that looks stale.
  virtual Task<Result<void>> retry_stale(p2p::PeerId peer, std::function<Task<Result<void>>()> op) = 0;
  // Refuses more than the relay limit over a stream on a limited relayed connection.
  virtual Result<void> check_relay_limit(const p2p::MuxedStream& s, std::int64_t bytes) const = 0;
  // The server host while it runs, else the client host; null when neither exists.
  virtual std::shared_ptr<p2p::Host> current_host() const = 0;

  // The paired check: the permission of the paired device `peer` on one share ("r",
  // "rw"; empty when it has none or is not paired).
  virtual std::string perm(const std::string& peer, const std::string& share_id) const = 0;

  // At most one refusal event per key in 10 s.
  virtual WindowLimiter& deny_log() = 0;
  // File bodies in or out at once, all devices together.
  virtual FileSlots& file_slots() = 0;
  // Room promised to uploads and received files on their way in.
  virtual DiskReserve& disk_reserve() = 0;

 protected:
  ~NodeContext() = default;
};

}  // namespace kb::node
