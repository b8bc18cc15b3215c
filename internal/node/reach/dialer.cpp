#include "internal/node/reach/dialer.hpp"

namespace kb::node {

Task<Result<void>> DirectDialer::connect(p2p::Host& host, PeerAddrInfo target, p2p::StreamOptions opts) {
  co_return co_await host.connect(std::move(target.id), std::move(target.addrs), opts);
}

}  // namespace kb::node
