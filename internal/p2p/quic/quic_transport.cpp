#include "internal/p2p/quic/detail/addr.hpp"
#include "internal/p2p/quic/detail/transport_core.hpp"
#include "internal/p2p/quic/quic.hpp"

namespace kb::p2p {

Result<std::shared_ptr<QuicTransport>> QuicTransport::create(Executor ex, const PrivateKey& identity,
                                                             std::vector<Multiaddr> listen, QuicConfig cfg) {
  auto core = quic::TransportCore::create(std::move(ex), identity, listen, std::move(cfg));
  if (!core) return fail(core.error());
  return std::shared_ptr<QuicTransport>(new QuicTransport(std::move(*core)));
}

QuicTransport::~QuicTransport() { close(); }

Result<Multiaddr> QuicTransport::listen(const Multiaddr& addr) { return core_->listen(addr); }

std::vector<Multiaddr> QuicTransport::listen_addrs() const { return core_->listen_addrs(); }

Task<Result<QuicConnResult>> QuicTransport::dial(const Multiaddr& addr, const PeerId& expected,
                                                 std::chrono::milliseconds timeout) {
  return core_->dial(addr, expected, timeout);
}

Task<Result<QuicConnResult>> QuicTransport::accept() { return core_->accept(); }

Task<Result<void>> QuicTransport::send_datagram(const Multiaddr& to, Bytes data) {
  return core_->send_datagram(to, std::move(data));
}

void QuicTransport::close() { core_->close(); }

bool quic_can_dial(const Multiaddr& addr) { return quic::quic_endpoint(addr, true).has_value(); }

}  // namespace kb::p2p
