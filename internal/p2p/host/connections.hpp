// The host's open connections and the event bus that announces them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/p2p/host/connmgr.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/resource.hpp"

namespace kb::p2p {

// One live connection: its facts, its muxer and the strand its streams' handlers run on.
struct HostConnection {
  ConnectionInfo info;
  std::shared_ptr<MuxedConn> mux;
  Executor strand;
  ConnectionScope scope;
  bool gone = false;            // reported closed; under the list's mutex
  bool protected_peer = false;  // admitted as a protected peer's, past the caps
};

// Listed, counted and used: neither reported closed nor closing in its muxer.
bool is_open(const HostConnection& c);

// The connections by id, the connectedness last published for each peer, and the
// subscribers to the host's events. The caller publishes what a change returns, once it
// has done its own part.
class ConnectionList {
 public:
  using Subscriber = std::function<void(const HostEvent&)>;

  uint64_t subscribe(Subscriber fn);
  void unsubscribe(uint64_t token);
  // Calls the subscribers on this task, without the list's lock held.
  void publish(const HostEvent& ev);

  struct Added {
    bool added = false;
    std::optional<Connectedness> changed;  // the peer's new connectedness, if it changed
  };
  // Gives `conn` an id and lists it, unless `admit` refuses; `admit` runs under the list's
  // lock and gets the number of open inbound connections from the connection's source
  // address (none when it has none).
  Added add(const std::shared_ptr<HostConnection>& conn, const std::function<bool(size_t from_source)>& admit);
  // Marks `conn` reported closed. The first call for it returns the peer's connectedness
  // change (in `changed`), later ones nothing (`added` false).
  Added mark_gone(const std::shared_ptr<HostConnection>& conn);
  // Takes the connection off the list; false when it was not on it.
  bool erase(uint64_t id);

  std::shared_ptr<HostConnection> find(uint64_t id) const;
  // Every listed connection, open or not; of one peer.
  std::vector<std::shared_ptr<HostConnection>> all() const;
  std::vector<std::shared_ptr<HostConnection>> all(const PeerId& peer) const;
  // The open ones' facts.
  std::vector<ConnectionInfo> open() const;
  std::vector<ConnectionInfo> open(const PeerId& peer) const;
  // The open ones as the connection manager sees them, when there are more than `high_water`.
  std::vector<ConnInfo> over(size_t high_water) const;
  Connectedness connectedness(const PeerId& peer) const;
  // The open connection to the peer to use: unlimited before limited (left out unless
  // `allow_limited`), among equals a direct one before a relayed one.
  std::shared_ptr<HostConnection> best(const PeerId& peer, bool allow_limited) const;

  // Forgets the subscribers; the host's close.
  void clear_subscribers();

 private:
  Connectedness connectedness_locked(const PeerId& peer) const;
  std::optional<Connectedness> connectedness_change(const PeerId& peer);

  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<HostConnection>> conns_;
  // The connectedness last published for each peer that has one other than NotConnected.
  std::map<PeerId, Connectedness> published_;
  std::map<uint64_t, Subscriber> subscribers_;
  uint64_t next_id_ = 1;  // connections' ids and subscribers' tokens
};

}  // namespace kb::p2p
