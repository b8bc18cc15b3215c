// QUIC as the host dials and listens through it: its connections come secured (its
// built-in TLS 1.3) and multiplexed (its own streams).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/p2p/host/transport.hpp"
#include "internal/p2p/quic/quic.hpp"

namespace kb::p2p {

class HostQuicTransport final : public Transport {
 public:
  // The QUIC endpoint is made on first use, with the configuration `config` gives then.
  HostQuicTransport(Executor ex, const PrivateKey& identity, std::function<QuicConfig()> config);

  bool can_dial(const Multiaddr& addr) const override;
  bool uses_descriptor() const override { return false; }
  Task<Result<DialedConnection>> dial(DialRequest req) override;
  Result<Multiaddr> listen(const Multiaddr& addr) override;
  // Closes the endpoint; it is not made again.
  void close() override;

  // The endpoint, made now if it is not yet; fails once closed.
  Result<std::shared_ptr<QuicTransport>> endpoint();
  // The endpoint if made.
  std::shared_ptr<QuicTransport> made() const;
  // Lets go of the endpoint, whose destructor closes the sockets it has open.
  void discard();

 private:
  Executor ex_;
  const PrivateKey& identity_;
  std::function<QuicConfig()> config_;
  mutable std::mutex mu_;
  std::shared_ptr<QuicTransport> endpoint_;
  bool closed_ = false;
};

}  // namespace kb::p2p
