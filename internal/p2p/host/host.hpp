// The libp2p host: transports, the connection upgrade, stream handlers, connections,
// identify and ping, the peer store, the connection manager, resource limits, events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/p2p/host/admission.hpp"
#include "internal/p2p/host/resource.hpp"
#include "internal/p2p/host/transport.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/quic/quic.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/p2p/yamux/yamux.hpp"

namespace kb::p2p {

class PeerStore;
class ConnManager;
struct ConnManagerConfig;

enum class Connectedness { NotConnected, Connected, Limited };

// What the host knows of one open connection.
struct ConnectionInfo {
  uint64_t id = 0;
  PeerId peer;
  Multiaddr local_addr, remote_addr;
  Direction direction = Direction::Outbound;
  std::string transport;  // "tcp", "quic-v1", "relay"
  std::string security;   // "/noise", "/tls/1.0.0" (QUIC: its built-in TLS 1.3, "/tls/1.0.0")
  std::string muxer;      // "/yamux/1.0.0"; empty over QUIC, whose own streams carry ours
  bool limited = false;   // a relayed connection with limits
  Clock::time_point opened;
};

// A negotiated stream as handlers and callers get it.
struct StreamInfo {
  std::string protocol;
  ConnectionInfo conn;
};

// Events on the host's bus.
struct LocalReachabilityChanged {
  enum class Reachability { Unknown, Public, Private } reachability;
};
struct LocalAddressesUpdated {
  std::vector<Multiaddr> addrs;
};
struct RelayAddressesUpdated {
  std::vector<Multiaddr> addrs;
};
// Published whenever the connectedness to a peer changes (a limited connection becoming
// unlimited too); connections that are closing count as gone.
struct PeerConnectednessChanged {
  PeerId peer;
  Connectedness connectedness;
};
// A connection joined the host's list.
struct ConnectionOpened {
  ConnectionInfo conn;
};
// A connection left the host's list: closed by either side. Published once, as soon as
// the host knows: at once for a close of its own, when the muxer ends for the peer's.
struct ConnectionClosed {
  ConnectionInfo conn;
};
using HostEvent = std::variant<LocalReachabilityChanged, LocalAddressesUpdated, RelayAddressesUpdated,
                               PeerConnectednessChanged, ConnectionOpened, ConnectionClosed>;

// Turns the host's own addresses into the ones it advertises (identify, pairing).
using AddressFactory = std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)>;

using StreamHandler = std::function<Task<void>(std::shared_ptr<MuxedStream>, StreamInfo)>;

struct HostOptions {
  PrivateKey identity;
  // TCP ("/ip4|ip6/<ip>/tcp/<port>") and QUIC ("/ip4|ip6/<ip>/udp/<port>/quic-v1"); QUIC
  // dials leave from the QUIC listening sockets.
  std::vector<Multiaddr> listen_addrs;
  // Stream handlers in place before the first connection is accepted, so no peer ever
  // finds a protocol missing that the host is about to serve.
  std::vector<std::pair<std::string, StreamHandler>> handlers;
  // Listeners that cannot open are skipped with a warning, as long as one opens.
  bool tolerate_listen_failures = true;
  std::shared_ptr<ResourceLimits> limits;      // null: the stack's defaults
  std::shared_ptr<ConnManagerConfig> connmgr;  // null: the stack's defaults
  // Peers the connection manager keeps and admission lets past the caps, besides those
  // protected by tag; called from the host's tasks, without its locks held.
  std::function<bool(const PeerId&)> protect;
  // The handshake deadline of inbound connections and the per-source caps.
  AdmissionConfig admission;
  // The time connections are stamped and trimmed by; null: Clock::now. A seam for tests.
  std::function<Clock::time_point()> clock;
  AddressFactory address_factory;  // null: advertise as listening
  std::string agent_version = "kitebarrow/0.4.0";
  YamuxConfig yamux;
  // Its inbound stream count is capped further by the resource limits' inbound streams.
  QuicConfig quic;
  std::vector<std::string> security;              // secure channels in order of preference; empty: Noise, then TLS
  std::chrono::milliseconds dial_timeout{15000};  // per address: TCP connect + upgrade, QUIC handshake
  // TCP dials leave from the TCP listening port of their address family (SO_REUSEPORT),
  // so that peers and NATs see the port others can reach us at (TCP hole punching needs
  // it); a dial that cannot leave from there leaves from a port of its own.
  bool tcp_dial_from_listen_port = false;
  std::chrono::milliseconds negotiate_timeout{30000};  // inbound stream protocol negotiation
  std::function<void(std::string)> log;                // warnings; null: dropped
};

struct StreamOptions {
  bool allow_limited = false;  // use a limited (relayed) connection when it is the only one
  // Dial the peer's direct addresses even when relayed connections exist (hole punching);
  // circuit addresses are left out.
  bool direct_only = false;
  // Hole punching over TCP: both sides dial at once and one connection comes up (a
  // simultaneous open); the side with this set runs the upgrade as the listening side
  // when its dial left from its listening port (tcp_dial_from_listen_port).
  bool upgrade_as_listener = false;
  // Open only over a connection there is: with none (the peer has just closed the one a
  // caller connected over, say), fail at once with ErrClosed instead of dialling.
  bool no_dial = false;
};

// True when the address has a circuit ("/p2p-circuit") component.
bool is_relayed_addr(const Multiaddr& a);

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Opens the listeners. `ex` is the io_context executor the host's tasks run on.
  static Result<std::shared_ptr<Host>> create(Executor ex, HostOptions opts);
  ~Host();

  const PeerId& id() const;
  Executor executor() const;
  const PrivateKey& identity() const;
  // The bound listen addresses (real ports; unspecified IPs as bound).
  std::vector<Multiaddr> listen_addrs() const;
  // The addresses this host advertises: listen addresses with unspecified IPs expanded
  // to the interfaces' addresses, passed through the address factory.
  std::vector<Multiaddr> addrs() const;

  // Returns at once when a usable connection to the peer exists; else dials the given
  // and known addresses (in parallel) and returns when one connection is up. A dial that
  // succeeds after the first is closed without joining the list.
  Task<Result<void>> connect(PeerId peer, std::vector<Multiaddr> addrs, StreamOptions opts = {});
  // Opens a stream to a connected peer (connecting with known addresses if needed, unless
  // `opts.no_dial`) and negotiates the first protocol of `protocols` the peer accepts.
  Task<Result<std::pair<std::shared_ptr<MuxedStream>, std::string>>> new_stream(PeerId peer,
                                                                                std::vector<std::string> protocols,
                                                                                StreamOptions opts = {});
  // Sends one UDP datagram of `data` to a QUIC address from the socket QUIC dials to it
  // leave from, a listening one when there is one (hole punching).
  Task<Result<void>> send_quic_datagram(Multiaddr to, Bytes data);
  // One ping round trip on a fresh stream; the peer store's average is updated.
  Task<Result<std::chrono::nanoseconds>> ping(PeerId peer);

  // Handlers run each in a coroutine of their own, on the connection's strand.
  void set_stream_handler(const std::string& protocol, StreamHandler handler);
  void remove_stream_handler(const std::string& protocol);
  std::vector<std::string> protocols() const;

  void close_peer(const PeerId& peer);
  void close_connection(uint64_t id);

  // Registers another transport (the circuit relay client); its addresses are dialled like
  // the others, after TCP and QUIC have declined them.
  void add_transport(std::shared_ptr<Transport> t);
  // Secures and multiplexes an inbound connection of such a transport (a relayed stream the
  // relay handed to us) and adds it to the host. Runs on `strand`, which owns the stream.
  Task<Result<ConnectionInfo>> adopt_inbound(RawConnection raw, Executor strand);
  // The open connections; one that is closing is no longer among them.
  std::vector<ConnectionInfo> connections() const;
  std::vector<ConnectionInfo> connections(const PeerId& peer) const;
  Connectedness connectedness(const PeerId& peer) const;

  PeerStore& peerstore();
  ConnManager& connmgr();
  ResourceManager& resources();

  // The event bus. Subscribers are called on the publishing task; they must not block.
  using Subscriber = std::function<void(const HostEvent&)>;
  uint64_t subscribe(Subscriber fn);
  void unsubscribe(uint64_t token);
  void publish(const HostEvent& ev);

  // Sends identify push to every connected peer (after our addresses or protocols changed).
  void push_identify();

  // Closes listeners and connections; handlers' streams end. Idempotent.
  void close();
  bool closed() const;

  struct Impl;

 private:
  friend struct HostInternals;
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kb::p2p
