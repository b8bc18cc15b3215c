#include "internal/p2p/host/tcp_transport.hpp"

#include "internal/p2p/ip_addr.hpp"

namespace kb::p2p {

TcpTransport::TcpTransport(Executor ex, bool dial_from_listen_port)
    : ex_(std::move(ex)), dial_from_listen_port_(dial_from_listen_port) {}

bool TcpTransport::can_dial(const Multiaddr& addr) const { return tcp_can_dial(addr); }

Result<Multiaddr> TcpTransport::listen(const Multiaddr& addr) {
  auto l = TcpListener::listen(ex_, addr);
  if (!l) return std::unexpected(l.error());
  Multiaddr bound = (*l)->local_addr();
  listeners_.push_back(std::move(*l));
  return bound;
}

void TcpTransport::close() {
  for (auto& l : listeners_) l->close();
}

std::optional<uint16_t> TcpTransport::listen_port(const Multiaddr& target) const {
  const auto& tc = target.components();
  if (tc.empty()) return std::nullopt;
  for (const auto& l : listeners_) {
    const Multiaddr local = l->local_addr();
    const auto& lc = local.components();
    if (lc.size() < 2 || lc[0].code != tc[0].code || lc[1].code != ma::TCP || lc[1].value.size() != 2) continue;
    auto ip = ip_of(lc[0]);
    if (!ip || !ip->is_unspecified()) continue;
    return static_cast<uint16_t>(lc[1].value[0] << 8 | lc[1].value[1]);
  }
  return std::nullopt;
}

Task<Result<DialedConnection>> TcpTransport::dial(DialRequest req) {
  auto work = [&]() -> Task<Result<DialedConnection>> {
    TcpDialOptions dopts;
    dopts.timeout = req.timeout;
    if (dial_from_listen_port_) dopts.reuse_port = listen_port(req.addr);
    auto tcp = co_await tcp_dial(req.strand, req.addr, dopts);
    if (!tcp && dopts.reuse_port) {
      // The pair of addresses is taken (a connection between the two ports exists), say.
      dopts.reuse_port.reset();
      tcp = co_await tcp_dial(req.strand, req.addr, dopts);
    }
    if (!tcp) co_return std::unexpected(tcp.error());
    RawConnection raw{*tcp, (*tcp)->local_addr(), (*tcp)->remote_addr(), "tcp", false};
    co_return co_await upgrade_dialed(req, std::move(raw), req.as_listener && dopts.reuse_port);
  };
  co_return co_await run_dial(req, work());
}

}  // namespace kb::p2p
