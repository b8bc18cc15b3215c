// The host's internals, shared by its facade (host.cpp), its listening and admission
// (listen.cpp) and its dialing (dial.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/p2p/host/admission.hpp"
#include "internal/p2p/host/connections.hpp"
#include "internal/p2p/host/connmgr.hpp"
#include "internal/p2p/host/handlers.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/host/quic_transport.hpp"
#include "internal/p2p/host/resource.hpp"
#include "internal/p2p/host/tcp_transport.hpp"
#include "internal/p2p/host/upgrade.hpp"

namespace kb::p2p {

struct Host::Impl {
  Executor ex;
  HostOptions opts;
  PeerId self;
  std::vector<Multiaddr> bound;  // TCP and QUIC, in the order of the listen options
  PeerStore peers;
  ConnManager cm;
  ResourceManager rm;
  HalfOpenSet half_open;                                      // under mu
  std::map<uint64_t, std::function<void()>> half_open_abort;  // by half-open id; under mu
  // Counts inbound QUIC handshakes among the half-open connections; set at the start.
  decltype(QuicConfig::admit_inbound) quic_half_open;

  mutable std::mutex mu;
  ConnectionList list;
  HandlerRegistry handlers;
  std::shared_ptr<TcpTransport> tcp;
  // Listens on the QUIC addresses and dials QUIC; a host without QUIC listen addresses
  // makes its endpoint for its first QUIC dial.
  std::shared_ptr<HostQuicTransport> quic;
  // Dialled through in this order: TCP, QUIC, those added; under mu.
  std::vector<std::shared_ptr<Transport>> transports;
  UpgradeOptions upgrade;
  std::atomic<bool> is_closed{false};

  Impl(Executor e, HostOptions o)
      : ex(std::move(e)),
        opts(std::move(o)),
        self(PeerId::from_public_key(opts.identity.public_key())),
        cm(opts.connmgr ? *opts.connmgr : ConnManagerConfig{}, opts.protect),
        rm(opts.limits ? *opts.limits : default_limits()),
        half_open(opts.admission.half_open_per_source, opts.admission.half_open_total),
        tcp(std::make_shared<TcpTransport>(ex, opts.tcp_dial_from_listen_port)),
        quic(std::make_shared<HostQuicTransport>(ex, opts.identity, [this] { return quic_config(); })),
        transports{tcp, quic} {
    upgrade.identity = &opts.identity;
    upgrade.yamux = opts.yamux;
    if (!opts.security.empty()) upgrade.security = opts.security;
  }

  Clock::time_point now() const { return opts.clock ? opts.clock() : Clock::now(); }

  void warn(const std::string& text) const {
    if (opts.log) opts.log(text);
  }

  QuicConfig quic_config() const {
    QuicConfig c = opts.quic;
    c.admit_inbound = quic_half_open;
    c.handshake_timeout = std::min(c.handshake_timeout, opts.admission.handshake_timeout);
    // A peer is not granted more concurrent streams than the limits would let it open.
    const ResourceLimits& l = rm.limits();
    for (uint64_t cap : {l.peer.streams_inbound, l.peer.streams, l.system.streams_inbound, l.system.streams}) {
      if (cap < c.max_inbound_streams) c.max_inbound_streams = static_cast<uint32_t>(cap);
    }
    return c;
  }

  // The first transport that dials `addr` (without its /p2p/<peer>), if one does.
  std::shared_ptr<Transport> transport_for(const Multiaddr& addr) const {
    std::lock_guard lk(mu);
    for (const auto& t : transports) {
      if (t->can_dial(addr)) return t;
    }
    return nullptr;
  }
};

// The host's parts that reach into its internals.
struct HostInternals {
  // Registers an upgraded connection and starts its stream loop and identify. False when
  // the host is closed: the connection is closed instead.
  static bool adopt(std::shared_ptr<Host> host, std::shared_ptr<HostConnection> conn);

  // Closes a connection of the host and reports it closed at once.
  static void drop(const std::shared_ptr<Host>& host, const std::shared_ptr<HostConnection>& conn);

  // The connection has left the list: published once, whichever side closed it.
  static void report_closed(const std::shared_ptr<Host>& host, const std::shared_ptr<HostConnection>& conn);

  static Task<void> accept_loop(std::shared_ptr<Host> host, std::shared_ptr<HostConnection> conn);

  static void forget(const std::shared_ptr<Host>& host, const std::shared_ptr<HostConnection>& conn);

  // Closes connections the connection manager picks when there are too many.
  static void trim(const std::shared_ptr<Host>& host);

  static Task<void> identify_peer(std::shared_ptr<Host> host, std::shared_ptr<HostConnection> conn);

  static ConnectionInfo connection_info(const Upgraded& up, Multiaddr local, Multiaddr remote, Direction dir,
                                        Clock::time_point opened, std::string transport = "tcp", bool limited = false);

  // Holds the listener itself: the host may go away while an accept is pending.
  static Task<void> listen_loop(std::weak_ptr<Host> weak, std::shared_ptr<TcpListener> l);

  // QUIC connections arrive secured and multiplexed; they only need their resource scope.
  static Task<void> quic_accept_loop(std::weak_ptr<Host> weak, std::shared_ptr<QuicTransport> t);

  // An inbound QUIC connection, which arrives secured and multiplexed, with its resource
  // scope; it is closed when the limits refuse it.
  static Result<std::shared_ptr<HostConnection>> quic_inbound(const std::shared_ptr<Host>& host, QuicConnResult qc);

  // Inbound QUIC handshakes count among the half-open connections as TCP ones do; one
  // displaced is closed at once.
  static decltype(QuicConfig::admit_inbound) quic_half_open(std::weak_ptr<Host> weak);

  // Whether an inbound connection may join beside the `held` ones from its source address.
  // A protected peer's always may.
  static bool room_from_source(const Host::Impl& impl, const HostConnection& conn, size_t held);

  static Task<void> inbound(std::shared_ptr<Host> host, std::shared_ptr<TcpStream> tcp, Executor strand);

  // Dials one address through `via`; the connection is not adopted yet.
  static Task<Result<std::shared_ptr<HostConnection>>> dial_one(std::shared_ptr<Host> host, PeerId peer, Multiaddr addr,
                                                                std::shared_ptr<Transport> via, bool as_listener);

  static std::shared_ptr<HostConnection> best_conn(Host& host, const PeerId& peer, bool allow_limited);

  // Starts the accept loops of the TCP listeners and, when it listens, of QUIC.
  static void start_accepting(const std::shared_ptr<Host>& host, std::shared_ptr<QuicTransport> quic);
};

// Opens the listeners of the listen options; gives the QUIC endpoint when QUIC listens.
Result<std::shared_ptr<QuicTransport>> open_listeners(Host::Impl& impl);

}  // namespace kb::p2p
