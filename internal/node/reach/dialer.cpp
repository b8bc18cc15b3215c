#include "internal/node/reach/dialer.hpp"

namespace kb::node {

Task<Result<void>> DirectDialer::Connect(p2p::Host& host, PeerAddrInfo target, p2p::StreamOptions opts) {
  co_return co_await host.connect(std::move(target.ID), std::move(target.Addrs), opts);
}

}  // namespace kb::node
