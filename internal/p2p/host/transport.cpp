#include "internal/p2p/host/transport.hpp"

#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

Result<Multiaddr> Transport::listen(const Multiaddr& addr) {
  return fail("listen " + addr.to_string() + ": the transport does not listen");
}

Task<Result<DialedConnection>> upgrade_dialed(const DialRequest& req, RawConnection raw, bool as_listener) {
  Result<Upgraded> up = std::unexpected(Error("not upgraded"));
  if (as_listener) {
    up = co_await upgrade_inbound(raw.stream, *req.upgrade, req.strand);
    if (up && up->peer != req.peer)
      up = std::unexpected(Error::wrap("dial " + req.addr.to_string(), ErrPeerIdMismatch));
  } else {
    up = co_await upgrade_outbound(raw.stream, *req.upgrade, req.peer, req.strand);
  }
  if (!up) {
    raw.stream->reset();
    co_return std::unexpected(up.error());
  }
  co_return DialedConnection{std::move(*up), std::move(raw.local_addr), std::move(raw.remote_addr),
                             std::move(raw.transport), raw.limited};
}

Task<Result<DialedConnection>> run_dial(const DialRequest& req, Task<Result<DialedConnection>> work) {
  co_return co_await asio::co_spawn(req.strand, util::with_timeout(std::move(work), req.timeout, ErrTimeout),
                                    asio::use_awaitable);
}

Task<Result<DialedConnection>> dial_and_upgrade(
    DialRequest req, std::function<Task<Result<RawConnection>>(const DialRequest&)> connect) {
  auto work = [&]() -> Task<Result<DialedConnection>> {
    auto raw = co_await connect(req);
    if (!raw) co_return std::unexpected(raw.error());
    co_return co_await upgrade_dialed(req, std::move(*raw));
  };
  co_return co_await run_dial(req, work());
}

}  // namespace kb::p2p
