// The transport's shared state: its endpoints, inbound connections waiting for accept(),
// and the limit on inbound handshakes.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/p2p/quic/detail/endpoint.hpp"
#include "internal/p2p/quic/detail/signal.hpp"

namespace kb::p2p::quic {

class TransportCore : public std::enable_shared_from_this<TransportCore> {
 public:
  static Result<std::shared_ptr<TransportCore>> create(Executor ex, const PrivateKey& identity,
                                                       const std::vector<Multiaddr>& listen, QuicConfig cfg);
  TransportCore(Executor ex, std::shared_ptr<const Shared> shared) : ex_(std::move(ex)), shared_(std::move(shared)) {}

  std::vector<Multiaddr> listen_addrs() const;
  Result<Multiaddr> listen(const Multiaddr& addr);
  Task<Result<QuicConnResult>> dial(Multiaddr addr, PeerId expected, std::chrono::milliseconds timeout);
  Task<Result<QuicConnResult>> accept();
  Task<Result<void>> send_datagram(Multiaddr to, Bytes data);
  void close();

  // From the endpoints' and connections' strands.
  // Takes a slot for one more inbound handshake; false when all are taken.
  bool admit_handshake();
  void handshake_ended();
  // An inbound connection finished its handshake.
  void deliver(QuicConnResult r);

 private:
  Result<std::shared_ptr<Endpoint>> endpoint_for(const Udp::endpoint& target);

  const Executor ex_;
  const std::shared_ptr<const Shared> shared_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Endpoint>> listeners_;
  std::shared_ptr<Endpoint> dial_v4_, dial_v6_;  // for families nothing listens on
  std::deque<QuicConnResult> ready_;
  WaitList accept_waiters_;
  size_t handshaking_ = 0;
  bool closed_ = false;
};

}  // namespace kb::p2p::quic
