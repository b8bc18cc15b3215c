// Resource limits: how many connections, streams, file descriptors and bytes of memory
// the host may use, counted in three kinds of scope. The system scope counts everything;
// the transient scope counts connections whose peer is not yet known and streams whose
// protocol is not yet negotiated; each peer's scope counts that peer's connections,
// streams and memory against the default peer limits. Thread-safe, no I/O.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/p2p/keys/keys.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p {

enum class Direction { Inbound, Outbound };

// The identity of every refusal; the message names the scope and the limit.
extern const Error ErrResourceLimitExceeded;  // "resource limit exceeded"

inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// The limits of one scope. A total caps inbound plus outbound together.
struct Limits {
  uint64_t streams = kUnlimited, streams_inbound = kUnlimited, streams_outbound = kUnlimited;
  uint64_t conns = kUnlimited, conns_inbound = kUnlimited, conns_outbound = kUnlimited;
  uint64_t fds = kUnlimited;
  uint64_t memory = kUnlimited;  // bytes
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct ResourceLimits {
  Limits system, transient;
  Limits peer;  // applies to each peer on its own
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// The stack's defaults, sized for a desktop peer that keeps a few hundred connections
// at most and stays inside the usual 1024 open files of a process:
//   system:    streams 4096 (in 2048 / out 4096), conns 256 (in 128 / out 256), fds 512, memory 1 GiB
//   transient: streams 512 (in 256 / out 512),    conns 64 (in 32 / out 64),    fds 64,  memory 64 MiB
//   each peer: streams 512 (in 256 / out 512),    conns 8 (in 8 / out 8),       fds 8,   memory 128 MiB
ResourceLimits default_limits();
// The limits of a home's server host: the defaults with these overrides
//   system:    streams 512 (in 256 / out 256), conns 192 (in 96 / out 96), fds 256, memory 256 MiB
//   transient: inbound streams 64, inbound conns 64
//   each peer: streams 64 (in 32), conns 8 (in 8), memory 64 MiB
ResourceLimits hardened_limits();

// What one scope currently uses.
struct ScopeUsage {
  uint64_t streams_inbound = 0, streams_outbound = 0;
  uint64_t conns_inbound = 0, conns_outbound = 0;
  uint64_t fds = 0;
  uint64_t memory = 0;
  uint64_t streams() const { return streams_inbound + streams_outbound; }
  uint64_t conns() const { return conns_inbound + conns_outbound; }
  friend bool operator==(const ScopeUsage&, const ScopeUsage&) = default;
};

namespace detail {
struct ResourceState;
}

// One connection's reservation; given back when released or destroyed. Move-only.
class ConnectionScope {
 public:
  ConnectionScope() = default;
  ConnectionScope(ConnectionScope&& o) noexcept;
  ConnectionScope& operator=(ConnectionScope&& o) noexcept;
  ~ConnectionScope() { release(); }

  void release();
  bool valid() const { return state_ != nullptr; }
  Direction direction() const { return dir_; }
  const std::optional<PeerId>& peer() const { return peer_; }

 private:
  friend class ResourceManager;
  ConnectionScope(std::shared_ptr<detail::ResourceState> state, Direction dir, bool fd, std::optional<PeerId> peer)
      : state_(std::move(state)), dir_(dir), fd_(fd), peer_(std::move(peer)) {}

  std::shared_ptr<detail::ResourceState> state_;
  Direction dir_ = Direction::Inbound;
  bool fd_ = false;
  std::optional<PeerId> peer_;
};

// One stream's reservation; given back when released or destroyed. Move-only.
class StreamScope {
 public:
  StreamScope() = default;
  StreamScope(StreamScope&& o) noexcept;
  StreamScope& operator=(StreamScope&& o) noexcept;
  ~StreamScope() { release(); }

  // Protocol negotiation is done: the stream no longer counts as transient.
  void negotiated();
  void release();
  bool valid() const { return state_ != nullptr; }
  Direction direction() const { return dir_; }
  const PeerId& peer() const { return peer_; }

 private:
  friend class ResourceManager;
  std::shared_ptr<detail::ResourceState> state_;
  Direction dir_ = Direction::Inbound;
  bool transient_ = false;
  PeerId peer_;
};

class ResourceManager {
 public:
  explicit ResourceManager(ResourceLimits limits = default_limits());
  ~ResourceManager();

  const ResourceLimits& limits() const;

  // A new connection, counted in the system and transient scopes (and one file
  // descriptor when `uses_fd`: TCP does, QUIC connections share their socket). The
  // system's caps on inbound connections are not checked here but by set_peer, once it
  // is known who connects: the transient limits and the half-open caps bound the rest.
  Result<ConnectionScope> open_connection(Direction dir, bool uses_fd);
  // The connection's peer is known: it moves from the transient scope into the peer's.
  // The system's connection caps count the connections whose peer is known; a protected
  // peer's connection (`past_system_caps`) passes them, not the peer's own limits. When
  // the limits refuse it, it stays transient and the caller closes it.
  Result<void> set_peer(ConnectionScope& conn, const PeerId& peer, bool past_system_caps = false);
  // A connection whose transport proved its peer as it opened (QUIC, after a handshake
  // that the half-open caps governed): never transient, counted in the system and the
  // peer's scopes at once, with the checks of both calls above.
  Result<ConnectionScope> open_proven_connection(Direction dir, bool uses_fd, const PeerId& peer,
                                                 bool past_system_caps = false);
  // A new stream to or from `peer`, counted in the system, transient and peer scopes
  // until StreamScope::negotiated().
  Result<StreamScope> open_stream(const PeerId& peer, Direction dir);
  // Memory held for a peer (buffers, windows), counted in its scope and the system's.
  Result<void> reserve_memory(const PeerId& peer, uint64_t bytes);
  void release_memory(const PeerId& peer, uint64_t bytes);

  ScopeUsage system_usage() const;
  ScopeUsage transient_usage() const;
  ScopeUsage peer_usage(const PeerId& peer) const;

 private:
  std::shared_ptr<detail::ResourceState> state_;
};

}  // namespace kb::p2p
