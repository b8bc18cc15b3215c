// TCP as the host dials and listens through it; the host's upgrade secures and
// multiplexes its connections.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/p2p/host/transport.hpp"
#include "internal/p2p/tcp/tcp.hpp"

namespace kb::p2p {

class TcpTransport final : public Transport {
 public:
  // With `dial_from_listen_port`, dials leave from the TCP listening port of their address
  // family (SO_REUSEPORT), so that peers and NATs see the port others can reach us at (TCP
  // hole punching needs it); a dial that cannot leave from there leaves from a port of its
  // own.
  TcpTransport(Executor ex, bool dial_from_listen_port);

  bool can_dial(const Multiaddr& addr) const override;
  // Only a dial from the listening port can meet the peer's dial in a simultaneous open;
  // `req.as_listener` applies to such a dial only.
  Task<Result<DialedConnection>> dial(DialRequest req) override;
  // Listeners are opened before the first dial and not after.
  Result<Multiaddr> listen(const Multiaddr& addr) override;
  void close() override;

  // The listeners, for the host to accept from.
  const std::vector<std::shared_ptr<TcpListener>>& listeners() const { return listeners_; }

 private:
  // The port of a listener on the unspecified address of `target`'s family.
  std::optional<uint16_t> listen_port(const Multiaddr& target) const;

  Executor ex_;
  bool dial_from_listen_port_;
  std::vector<std::shared_ptr<TcpListener>> listeners_;
};

}  // namespace kb::p2p
