#include "internal/p2p/host/resource.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace kb::p2p {

const Error ErrResourceLimitExceeded = Error::sentinel("resource limit exceeded");

namespace {

constexpr uint64_t kMiB = 1 << 20;

// An amount of each resource to take or give back.
struct Delta {
  uint64_t streams_inbound = 0, streams_outbound = 0;
  uint64_t conns_inbound = 0, conns_outbound = 0;
  uint64_t fds = 0;
  uint64_t memory = 0;
};

Delta stream_delta(Direction dir) {
  return dir == Direction::Inbound ? Delta{.streams_inbound = 1} : Delta{.streams_outbound = 1};
}

Delta conn_delta(Direction dir, bool fd) {
  Delta d = dir == Direction::Inbound ? Delta{.conns_inbound = 1} : Delta{.conns_outbound = 1};
  d.fds = fd ? 1 : 0;
  return d;
}

// Whether `used + more` stays within `limit`, without overflowing.
bool fits(uint64_t used, uint64_t more, uint64_t limit) { return more == 0 || (used <= limit && more <= limit - used); }

Result<void> check(std::string_view scope, const Limits& l, const ScopeUsage& u, const Delta& d) {
  struct Item {
    const char* what;
    uint64_t used, more, limit;
  };
  const Item items[] = {
      {"streams", u.streams(), d.streams_inbound + d.streams_outbound, l.streams},
      {"inbound streams", u.streams_inbound, d.streams_inbound, l.streams_inbound},
      {"outbound streams", u.streams_outbound, d.streams_outbound, l.streams_outbound},
      {"connections", u.conns(), d.conns_inbound + d.conns_outbound, l.conns},
      {"inbound connections", u.conns_inbound, d.conns_inbound, l.conns_inbound},
      {"outbound connections", u.conns_outbound, d.conns_outbound, l.conns_outbound},
      {"file descriptors", u.fds, d.fds, l.fds},
      {"memory", u.memory, d.memory, l.memory},
  };
  for (const auto& i : items) {
    if (!fits(i.used, i.more, i.limit)) {
      return fail(Error::wrap(fmt::format("resource limit exceeded: {} scope: {} (limit {})", scope, i.what, i.limit),
                              ErrResourceLimitExceeded));
    }
  }
  return {};
}

void add(ScopeUsage& u, const Delta& d) {
  u.streams_inbound += d.streams_inbound;
  u.streams_outbound += d.streams_outbound;
  u.conns_inbound += d.conns_inbound;
  u.conns_outbound += d.conns_outbound;
  u.fds += d.fds;
  u.memory += d.memory;
}

void sub(uint64_t& v, uint64_t n) { v = n > v ? 0 : v - n; }

void remove(ScopeUsage& u, const Delta& d) {
  sub(u.streams_inbound, d.streams_inbound);
  sub(u.streams_outbound, d.streams_outbound);
  sub(u.conns_inbound, d.conns_inbound);
  sub(u.conns_outbound, d.conns_outbound);
  sub(u.fds, d.fds);
  sub(u.memory, d.memory);
}

}  // namespace

namespace detail {

struct ResourceState {
  explicit ResourceState(ResourceLimits l) : limits(l) {}

  const ResourceLimits limits;
  std::mutex mu;
  ScopeUsage system, transient;
  std::map<PeerId, ScopeUsage> peers;  // only peers that use something

  ScopeUsage& peer(const PeerId& p) { return peers[p]; }
  ScopeUsage peer_or_empty(const PeerId& p) const {
    auto it = peers.find(p);
    return it == peers.end() ? ScopeUsage{} : it->second;
  }
  void remove_from_peer(const PeerId& p, const Delta& d) {
    auto it = peers.find(p);
    if (it == peers.end()) return;
    remove(it->second, d);
    if (it->second == ScopeUsage{}) peers.erase(it);
  }

  // Under mu. The system's room for a new connection: descriptors and memory, and the
  // connection caps for outbound ones; inbound ones meet those caps once their peer is known.
  Result<void> check_new(Direction dir, const Delta& d) const {
    Limits sys = limits.system;
    if (dir == Direction::Inbound) sys.conns = sys.conns_inbound = kUnlimited;
    return check("system", sys, system, d);
  }
  // Under mu. The room for a connection of `p`: the peer's limits, and the system's
  // connection caps over the connections whose peer is known, unless `past_system_caps`.
  Result<void> check_known(const PeerId& p, const Delta& d, bool past_system_caps) const {
    if (auto r = check("peer", limits.peer, peer_or_empty(p), d); !r) return r;
    if (past_system_caps) return {};
    // Only the connection counts: descriptors and memory were checked when it opened.
    ScopeUsage known = system;
    remove(known, Delta{.conns_inbound = transient.conns_inbound, .conns_outbound = transient.conns_outbound});
    const Limits& sys = limits.system;
    const Limits conns{.conns = sys.conns, .conns_inbound = sys.conns_inbound, .conns_outbound = sys.conns_outbound};
    return check("system", conns, known, d);
  }
};

}  // namespace detail

ResourceLimits default_limits() {
  ResourceLimits r;
  r.system = {.streams = 4096,
              .streams_inbound = 2048,
              .streams_outbound = 4096,
              .conns = 256,
              .conns_inbound = 128,
              .conns_outbound = 256,
              .fds = 512,
              .memory = 1024 * kMiB};
  r.transient = {.streams = 512,
                 .streams_inbound = 256,
                 .streams_outbound = 512,
                 .conns = 64,
                 .conns_inbound = 32,
                 .conns_outbound = 64,
                 .fds = 64,
                 .memory = 64 * kMiB};
  r.peer = {.streams = 512,
            .streams_inbound = 256,
            .streams_outbound = 512,
            .conns = 8,
            .conns_inbound = 8,
            .conns_outbound = 8,
            .fds = 8,
            .memory = 128 * kMiB};
  return r;
}

ResourceLimits hardened_limits() {
  ResourceLimits r = default_limits();
  r.system.streams = 512;
  r.system.streams_inbound = 256;
  r.system.streams_outbound = 256;
  r.system.conns = 192;
  r.system.conns_inbound = 96;
  r.system.conns_outbound = 96;
  r.system.fds = 256;
  r.system.memory = 256 * kMiB;
  r.transient.streams_inbound = 64;
  r.transient.conns_inbound = 64;
  r.peer.streams = 64;
  r.peer.streams_inbound = 32;
  r.peer.conns = 8;
  r.peer.conns_inbound = 8;
  r.peer.memory = 64 * kMiB;
  return r;
}

// ---- ConnectionScope ----------------------------------------------------------------

ConnectionScope::ConnectionScope(ConnectionScope&& o) noexcept
    : state_(std::exchange(o.state_, nullptr)), dir_(o.dir_), fd_(o.fd_), peer_(std::move(o.peer_)) {}

ConnectionScope& ConnectionScope::operator=(ConnectionScope&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::exchange(o.state_, nullptr);
    dir_ = o.dir_;
    fd_ = o.fd_;
    peer_ = std::move(o.peer_);
  }
  return *this;
}

void ConnectionScope::release() {
  if (!state_) return;
  auto d = conn_delta(dir_, fd_);
  {
    std::lock_guard lk(state_->mu);
    remove(state_->system, d);
    if (peer_) {
      state_->remove_from_peer(*peer_, d);
    } else {
      remove(state_->transient, d);
    }
  }
  state_.reset();
}

// ---- StreamScope --------------------------------------------------------------------

StreamScope::StreamScope(StreamScope&& o) noexcept
    : state_(std::exchange(o.state_, nullptr)), dir_(o.dir_), transient_(o.transient_), peer_(std::move(o.peer_)) {}

StreamScope& StreamScope::operator=(StreamScope&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::exchange(o.state_, nullptr);
    dir_ = o.dir_;
    transient_ = o.transient_;
    peer_ = std::move(o.peer_);
  }
  return *this;
}

void StreamScope::negotiated() {
  if (!state_ || !transient_) return;
  std::lock_guard lk(state_->mu);
  remove(state_->transient, stream_delta(dir_));
  transient_ = false;
}

void StreamScope::release() {
  if (!state_) return;
  auto d = stream_delta(dir_);
  {
    std::lock_guard lk(state_->mu);
    remove(state_->system, d);
    state_->remove_from_peer(peer_, d);
    if (transient_) remove(state_->transient, d);
  }
  state_.reset();
}

// ---- ResourceManager ----------------------------------------------------------------

ResourceManager::ResourceManager(ResourceLimits limits) : state_(std::make_shared<detail::ResourceState>(limits)) {}
ResourceManager::~ResourceManager() = default;

const ResourceLimits& ResourceManager::limits() const { return state_->limits; }

Result<ConnectionScope> ResourceManager::open_connection(Direction dir, bool uses_fd) {
  auto d = conn_delta(dir, uses_fd);
  std::lock_guard lk(state_->mu);
  if (auto r = check("transient", state_->limits.transient, state_->transient, d); !r)
    return std::unexpected(r.error());
  if (auto r = state_->check_new(dir, d); !r) return std::unexpected(r.error());
  add(state_->transient, d);
  add(state_->system, d);
  return ConnectionScope(state_, dir, uses_fd, std::nullopt);
}

Result<void> ResourceManager::set_peer(ConnectionScope& conn, const PeerId& peer, bool past_system_caps) {
  if (conn.state_ != state_) return fail("resource manager: connection scope is released or not ours");
  if (conn.peer_) return fail("resource manager: connection already has a peer");
  auto d = conn_delta(conn.dir_, conn.fd_);
  std::lock_guard lk(state_->mu);
  if (auto r = state_->check_known(peer, d, past_system_caps); !r) return r;
  remove(state_->transient, d);
  add(state_->peer(peer), d);
  conn.peer_ = peer;
  return {};
}

Result<ConnectionScope> ResourceManager::open_proven_connection(Direction dir, bool uses_fd, const PeerId& peer,
                                                                bool past_system_caps) {
  auto d = conn_delta(dir, uses_fd);
  std::lock_guard lk(state_->mu);
  if (auto r = state_->check_new(dir, d); !r) return std::unexpected(r.error());
  if (auto r = state_->check_known(peer, d, past_system_caps); !r) return std::unexpected(r.error());
  add(state_->system, d);
  add(state_->peer(peer), d);
  return ConnectionScope(state_, dir, uses_fd, peer);
}

Result<StreamScope> ResourceManager::open_stream(const PeerId& peer, Direction dir) {
  auto d = stream_delta(dir);
  std::lock_guard lk(state_->mu);
  if (auto r = check("peer", state_->limits.peer, state_->peer_or_empty(peer), d); !r)
    return std::unexpected(r.error());
  if (auto r = check("transient", state_->limits.transient, state_->transient, d); !r)
    return std::unexpected(r.error());
  if (auto r = check("system", state_->limits.system, state_->system, d); !r) return std::unexpected(r.error());
  add(state_->peer(peer), d);
  add(state_->transient, d);
  add(state_->system, d);
  StreamScope s;
  s.state_ = state_;
  s.dir_ = dir;
  s.transient_ = true;
  s.peer_ = peer;
  return s;
}

Result<void> ResourceManager::reserve_memory(const PeerId& peer, uint64_t bytes) {
  if (bytes == 0) return {};
  Delta d{.memory = bytes};
  std::lock_guard lk(state_->mu);
  if (auto r = check("peer", state_->limits.peer, state_->peer_or_empty(peer), d); !r) return r;
  if (auto r = check("system", state_->limits.system, state_->system, d); !r) return r;
  add(state_->peer(peer), d);
  add(state_->system, d);
  return {};
}

void ResourceManager::release_memory(const PeerId& peer, uint64_t bytes) {
  Delta d{.memory = bytes};
  std::lock_guard lk(state_->mu);
  // Never give back more than the peer holds, so a stray release cannot eat into
  // what other peers reserved in the system scope.
  auto held = state_->peer_or_empty(peer).memory;
  d.memory = std::min(d.memory, held);
  state_->remove_from_peer(peer, d);
  remove(state_->system, d);
}

ScopeUsage ResourceManager::system_usage() const {
  std::lock_guard lk(state_->mu);
  return state_->system;
}

ScopeUsage ResourceManager::transient_usage() const {
  std::lock_guard lk(state_->mu);
  return state_->transient;
}

ScopeUsage ResourceManager::peer_usage(const PeerId& peer) const {
  std::lock_guard lk(state_->mu);
  return state_->peer_or_empty(peer);
}

}  // namespace kb::p2p
