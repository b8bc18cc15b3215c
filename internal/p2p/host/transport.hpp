// The transports the host dials and listens through: TCP, QUIC and the circuit relay
// client, each behind one interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/p2p/host/upgrade.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

// A connection before its upgrade, as a transport hands it over: a byte stream that
// security and muxer run over.
struct RawConnection {
  std::shared_ptr<Stream> stream;
  Multiaddr local_addr, remote_addr;
  std::string transport;  // "relay"
  bool limited = false;
};

// One dial: the peer, its address and what the connection is made with.
struct DialRequest {
  PeerId peer;
  Multiaddr addr;                            // without a trailing /p2p/<peer>
  Executor strand;                           // the connection's, on which its streams' handlers will run
  const UpgradeOptions* upgrade = nullptr;   // for the transports the host's upgrade secures
  std::chrono::milliseconds timeout{15000};  // connect and upgrade
  // A TCP hole punch: upgrade as the listening side when the dial met the peer's.
  bool as_listener = false;
};

// A dialled connection, secured and multiplexed.
struct DialedConnection {
  Upgraded up;
  Multiaddr local_addr, remote_addr;
  std::string transport;  // "tcp", "quic-v1", "relay"
  bool limited = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether `dial` takes the address (one without a trailing /p2p/<peer>).
  virtual bool can_dial(const Multiaddr& addr) const = 0;
  // Whether the transport's connections take a file descriptor each (the resource limits
  // count those).
  virtual bool uses_descriptor() const { return true; }
  // Connects, secures and multiplexes; past `req.timeout` it fails with ErrTimeout.
  virtual Task<Result<DialedConnection>> dial(DialRequest req) = 0;
  // Opens a listener on `addr`; gives its address with the real port.
  virtual Result<Multiaddr> listen(const Multiaddr& addr);
  // Closes the listeners. Idempotent.
  virtual void close() {}
};

// Runs a dial's work on the request's strand within the request's time.
Task<Result<DialedConnection>> run_dial(const DialRequest& req, Task<Result<DialedConnection>> work);

// The dial of a transport that hands over a byte stream: `connect` makes it and the
// upgrade runs as the dialling side, within the request's time.
Task<Result<DialedConnection>> dial_and_upgrade(DialRequest req,
                                                std::function<Task<Result<RawConnection>>(const DialRequest&)> connect);

// Secures and multiplexes a dialled byte stream on the request's strand: as the dialling
// side, or as the listening side when `as_listener` (the peer dialled us at the same time);
// the stream is reset when this fails.
Task<Result<DialedConnection>> upgrade_dialed(const DialRequest& req, RawConnection raw, bool as_listener = false);

}  // namespace kb::p2p
