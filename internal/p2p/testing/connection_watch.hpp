// Test support: waiting for a host's connections to reach a state through the host's
// connection events, instead of polling its list against a deadline.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "internal/p2p/host/host.hpp"

namespace kb::p2p::testing {

using ConnectionsDone = std::function<bool(const std::vector<ConnectionInfo>&)>;

// At least one connection, and none through a relay.
inline bool only_direct(const std::vector<ConnectionInfo>& conns) {
  return !conns.empty() && std::none_of(conns.begin(), conns.end(),
                                        [](const ConnectionInfo& c) { return is_relayed_addr(c.remote_addr); });
}
inline bool none(const std::vector<ConnectionInfo>& conns) { return conns.empty(); }
inline bool some(const std::vector<ConnectionInfo>& conns) { return !conns.empty(); }

// Subscribes to a host's connection events from construction on, counts them per peer and
// wakes the one waiter of until() on each.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(std::shared_ptr<Host> host)
      : host_(std::move(host)), state_(std::make_shared<State>(host_)) {
    token_ = host_->subscribe([s = state_](const HostEvent& ev) {
      const ConnectionInfo* c = nullptr;
      bool opened = false;
      if (const auto* o = std::get_if<ConnectionOpened>(&ev)) {
        c = &o->conn;
        opened = true;
      } else if (const auto* x = std::get_if<ConnectionClosed>(&ev)) {
        c = &x->conn;
      }
      if (!c) return;
      {
        std::lock_guard lk(s->mu);
        auto& n = s->counts[c->peer];
        ++(opened ? n.first : n.second);
      }
      s->wake.try_send(boost::system::error_code{});
    });
  }
  ~ConnectionWatch() { host_->unsubscribe(token_); }
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // Completes once `done` holds for the host's connections to `peer`: checked at once and
  // after each connection event. One waiter at a time.
  Task<void> until(PeerId peer, ConnectionsDone done) {
    auto s = state_;
    while (!done(host_->connections(peer))) {
      // Never cancelled: a cancelled receive would leave the channel deaf to later sends.
      co_await s->wake.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    }
  }

  // Connection events seen for `peer` so far.
  int opened(const PeerId& peer) const { return count(peer).first; }
  int closed(const PeerId& peer) const { return count(peer).second; }

 private:
  struct State {
    explicit State(const std::shared_ptr<Host>& h) : wake(h->executor(), 1) {}
    std::mutex mu;
    std::map<PeerId, std::pair<int, int>> counts;  // opened, closed
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  };
  std::pair<int, int> count(const PeerId& peer) const {
    std::lock_guard lk(state_->mu);
    auto it = state_->counts.find(peer);
    return it == state_->counts.end() ? std::pair{0, 0} : it->second;
  }

  std::shared_ptr<Host> host_;
  std::shared_ptr<State> state_;
  uint64_t token_ = 0;
};

// Waits, through the host's events, until `done` holds for its connections to `peer`.
inline Task<void> until_connections(std::shared_ptr<Host> host, PeerId peer, ConnectionsDone done) {
  ConnectionWatch watch(host);
  co_await watch.until(std::move(peer), std::move(done));
}

}  // namespace kb::p2p::testing
