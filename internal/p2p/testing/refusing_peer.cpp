#include "internal/p2p/testing/refusing_peer.hpp"

#include "internal/p2p/host/upgrade.hpp"
#include "internal/p2p/identify/identify.hpp"
#include "internal/p2p/multistream/detail/message.hpp"
#include "internal/p2p/multistream/multistream.hpp"
#include "internal/p2p/tcp/tcp.hpp"

namespace kb::p2p::testing {

RefusingPeer::RefusingPeer(Executor ex, std::vector<std::string> listed)
    : ex_(std::move(ex)),
      key_(PrivateKey::generate()),
      id_(PeerId::from_public_key(key_.public_key())),
      listed_(std::move(listed)) {}

RefusingPeer::~RefusingPeer() { stop(); }

Result<std::shared_ptr<RefusingPeer>> RefusingPeer::start(Executor ex, std::vector<std::string> listed) {
  std::shared_ptr<RefusingPeer> p(new RefusingPeer(ex, std::move(listed)));
  auto listener = TcpListener::listen(ex, *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  if (!listener) return std::unexpected(listener.error());
  p->listener_ = std::move(*listener);
  p->addr_ = p->listener_->local_addr();
  asio::co_spawn(ex, p->accept(), asio::detached);
  return p;
}

void RefusingPeer::stop() {
  if (stopped_.exchange(true)) return;
  listener_->close();
  std::vector<std::shared_ptr<MuxedConn>> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->close();
}

void RefusingPeer::keep(std::shared_ptr<MuxedConn> conn) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      conns_.push_back(conn);
      return;
    }
  }
  conn->close();
}

Task<void> RefusingPeer::accept() {
  auto self = shared_from_this();
  for (;;) {
    const Executor strand = asio::make_strand(ex_);
    auto raw = co_await listener_->accept(strand);
    if (!raw) co_return;
    const Multiaddr observed = (*raw)->remote_addr();
    asio::co_spawn(
        strand,
        [](std::shared_ptr<RefusingPeer> self, std::shared_ptr<TcpStream> raw, Executor strand,
           Multiaddr observed) -> Task<void> {
          UpgradeOptions opts;
          opts.identity = &self->key_;
          auto up = co_await upgrade_inbound(raw, opts, strand);
          if (!up) {
            raw->reset();
            co_return;
          }
          self->keep(up->mux);
          co_await self->serve_conn(up->mux, observed);
        }(self, *raw, strand, observed),
        asio::detached);
  }
}

Task<void> RefusingPeer::serve_conn(std::shared_ptr<MuxedConn> conn, Multiaddr observed) {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await conn->accept_stream();
    if (!s) co_return;
    asio::co_spawn(ex_, serve_stream(*s, observed), asio::detached);
  }
}

Task<void> RefusingPeer::serve_stream(std::shared_ptr<MuxedStream> s, Multiaddr observed) {
  auto self = shared_from_this();
  auto header = co_await detail::ms_read_message(*s);
  auto proposal = header && *header == kMultistreamProtocol ? co_await detail::ms_read_message(*s)
                                                            : Result<std::string>(std::unexpected(ErrReset));
  if (!proposal) {
    s->reset();
    co_return;
  }
  Bytes out;
  detail::ms_append_message(out, kMultistreamProtocol);
  if (*proposal == kIdentifyProtocol) {
    detail::ms_append_message(out, *proposal);
    IdentifyInfo info;
    info.agent_version = "refusing-peer";
    info.public_key = key_.public_key();
    info.listen_addrs = {addr_};
    info.observed_addr = observed;
    info.protocols = listed_;
    if (co_await s->write(out)) (void)co_await send_identify(*s, info);
    co_await s->close();
    co_return;
  }
  // Whatever follows the proposal (data sent optimistically) stays unread.
  detail::ms_append_message(out, detail::kMsNa);
  ++refused_;
  (void)co_await s->write(out);
  s->reset();
}

}  // namespace kb::p2p::testing
