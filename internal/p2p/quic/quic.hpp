// The QUIC v1 transport: "/ip4|ip6/<ip>/udp/<port>/quic-v1". QUIC arrives secured (TLS 1.3
// with the libp2p certificate, ALPN "libp2p", both sides authenticated) and multiplexed:
// each bidirectional QUIC stream is one libp2p stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/p2p/tls/certificate.hpp"

namespace kb::p2p {

namespace quic {
class TransportCore;
}

struct QuicConfig {
  // Bidirectional streams the peer may have open at once on one connection.
  uint32_t max_inbound_streams = 256;
  // Receive windows: they start at the first value and grow up to the second. What a
  // stream received and its reader has not taken counts against the stream's window only,
  // up to max_conn_window bytes of all streams together, so that streams left unread do not
  // hold up the others; beyond that the connection's window counts it again.
  uint64_t stream_window = 4u << 20;
  uint64_t max_stream_window = 16u << 20;
  uint64_t conn_window = 16u << 20;
  uint64_t max_conn_window = 64u << 20;
  // Bytes a stream keeps queued for sending (sent or not, until acknowledged).
  size_t send_buffer = 4u << 20;
  // A connection with no traffic for this long is gone; keep-alive pings run at half the
  // idle time-out both sides agreed on.
  std::chrono::milliseconds idle_timeout{30000};
  // Inbound handshakes not done by then are dropped.
  std::chrono::milliseconds handshake_timeout{10000};
  // Inbound connections handshaking at once, and handshaken ones accept() has not taken.
  size_t max_pending_handshakes = 128;
  size_t accept_backlog = 64;
  // Asked, on the listener's strand, about each new inbound connection before its
  // handshake, with the client's address and a call that closes the connection without
  // waiting (any thread). The connection keeps what it gives until its handshake ends
  // either way; null refuses the connection. Empty: all are taken up to the limits above.
  std::function<std::shared_ptr<void>(const Multiaddr& remote, std::function<void()> close)> admit_inbound;
  // The application protocol offered and required; libp2p's is "libp2p" (tests change it).
  std::string alpn = "libp2p";
  // The certificate presented; empty: a fresh one for the identity (tests hand in bad ones).
  std::optional<Libp2pCertificate> certificate;
  // UDP segmentation offload for sending (UDP_SEGMENT) and receive coalescing (UDP_GRO),
  // each used where the system has it; off, datagrams go in sendmmsg/recvmmsg batches.
  bool udp_gso = true;
  bool udp_gro = true;
  // The time QUIC's own waits (pacing, loss recovery, acknowledgement delay, idle) are
  // measured in; empty: the steady clock. Tests give a clock that hardly moves, so that
  // no such wait can be served by the time the test takes.
  std::function<Clock::time_point()> clock;
};

struct QuicConnResult {
  std::shared_ptr<MuxedConn> conn;
  PeerId peer;
  PublicKey remote_key;
  Multiaddr local_addr, remote_addr;
};

class QuicTransport {
 public:
  // Opens one UDP socket per listen address ("/ip4|ip6/<ip>/udp/<port>/quic-v1"; port 0
  // takes a free port; IPv6 sockets are IPv6 only). Dials leave from a listening socket of
  // the target's family when there is one, else from a socket of their own opened on the
  // first dial. Fails when a listen address cannot be opened.
  static Result<std::shared_ptr<QuicTransport>> create(Executor ex, const PrivateKey& identity,
                                                       std::vector<Multiaddr> listen, QuicConfig cfg = {});
  ~QuicTransport();
  QuicTransport(const QuicTransport&) = delete;
  QuicTransport& operator=(const QuicTransport&) = delete;

  // Opens one more listening socket; gives its address with the real port.
  Result<Multiaddr> listen(const Multiaddr& addr);
  // The listening addresses with their real ports.
  std::vector<Multiaddr> listen_addrs() const;

  // Connects and handshakes. `expected` is the peer we mean to reach (empty: any); a
  // different proven peer fails with ErrPeerIdMismatch. Past `timeout` the dial fails with
  // ErrTimeout. A trailing "/p2p/<id>" in `addr` is allowed.
  Task<Result<QuicConnResult>> dial(const Multiaddr& addr, const PeerId& expected, std::chrono::milliseconds timeout);
  // The next inbound connection whose handshake is done. Fails with ErrClosed once the
  // transport is closed.
  Task<Result<QuicConnResult>> accept();

  // Sends one datagram of `data` to `to` from the socket a dial to `to` leaves from. Hole
  // punching sends such noise so that the NAT in front of us lets the peer's dial in.
  Task<Result<void>> send_datagram(const Multiaddr& to, Bytes data);

  // Closes every connection and socket. Idempotent.
  void close();

 private:
  QuicTransport(std::shared_ptr<quic::TransportCore> core) : core_(std::move(core)) {}
  std::shared_ptr<quic::TransportCore> core_;
};

// Whether QuicTransport::dial takes `addr`: "/ip4|ip6/<ip>/udp/<port>/quic-v1[/p2p/<id>]".
bool quic_can_dial(const Multiaddr& addr);

}  // namespace kb::p2p
