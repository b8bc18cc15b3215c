// The remote side of the tunnels: one open request through the share client's exchange,
// and the stream handed back with the reader that read the answer.
#include <optional>

#include "internal/node/context.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/node/tunnel/tunnel.hpp"

namespace kb::node {

const Error ErrOldTunnelHost = Error::sentinel("host does not support device access (old version)");

Task<Result<std::shared_ptr<TunnelConn>>> open_tunnel(NodeContext& node, p2p::PeerId home,
                                                      std::vector<p2p::Multiaddr> addrs, std::string share_id,
                                                      std::int64_t port) {
  ShareClient client(node);
  const util::Json req{{"op", "open"}, {"share", share_id}, {"port", port}};
  std::optional<Exchange> opened;
  std::function<Task<Result<void>>()> attempt = [&]() -> Task<Result<void>> {
    auto ex = co_await client.request(nullptr, home, addrs, proto::Tunnel, req);
    if (!ex) co_return fail(ex.error());
    opened = std::move(*ex);
    co_return Result<void>{};
  };
  auto r = co_await node.retry_stale(home, attempt);
  if (!r) co_return fail(r.error().is(ErrOldShareHost) ? ErrOldTunnelHost : r.error());
  opened->s->set_deadline(Clock::time_point::max());
  co_return std::make_shared<TunnelConn>(std::move(opened->s), std::move(opened->r));
}

}  // namespace kb::node
