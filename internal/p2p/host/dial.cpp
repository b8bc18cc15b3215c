// The host's dialing: every address of the peer at once, the first connection up wins.
#include "internal/p2p/host/host_impl.hpp"
#include "internal/p2p/multistream/multistream.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

namespace {

// An outbound stream that holds its resource scope for as long as it lives.
class ScopedStream final : public MuxedStream {
 public:
  ScopedStream(std::shared_ptr<MuxedStream> inner, StreamScope scope)
      : inner_(std::move(inner)), scope_(std::move(scope)) {}
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  Task<Result<void>> write(BytesView data) override { return inner_->write(data); }
  Task<Result<void>> close_write() override { return inner_->close_write(); }
  Task<void> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }
  void set_read_deadline(Clock::time_point t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(Clock::time_point t) override { inner_->set_write_deadline(t); }

 private:
  std::shared_ptr<MuxedStream> inner_;
  StreamScope scope_;
};

}  // namespace

Task<Result<std::shared_ptr<HostConnection>>> HostInternals::dial_one(std::shared_ptr<Host> host, PeerId peer,
                                                                      Multiaddr addr, std::shared_ptr<Transport> via,
                                                                      bool as_listener) {
  Host::Impl* impl = host->impl_.get();
  auto scope = impl->rm.open_connection(Direction::Outbound, via->uses_descriptor());
  if (!scope) co_return std::unexpected(scope.error());
  DialRequest req{peer,           std::move(addr),         asio::make_strand(impl->ex),
                  &impl->upgrade, impl->opts.dial_timeout, as_listener};
  Executor strand = req.strand;
  auto d = co_await via->dial(std::move(req));
  if (!d) co_return std::unexpected(d.error());
  if (host->closed()) {
    d->up.mux->close();
    co_return fail(Error::wrap("host closed", ErrClosed));
  }
  if (auto ok = impl->rm.set_peer(*scope, peer); !ok) {
    d->up.mux->close();
    co_return std::unexpected(ok.error());
  }
  auto conn = std::make_shared<HostConnection>();
  conn->info = connection_info(d->up, std::move(d->local_addr), std::move(d->remote_addr), Direction::Outbound,
                               impl->now(), std::move(d->transport), d->limited);
  conn->mux = std::move(d->up.mux);
  conn->strand = std::move(strand);
  conn->scope = std::move(*scope);
  co_return conn;
}

std::shared_ptr<HostConnection> HostInternals::best_conn(Host& host, const PeerId& peer, bool allow_limited) {
  return host.impl_->list.best(peer, allow_limited);
}

Task<Result<void>> Host::connect(PeerId peer, std::vector<Multiaddr> addrs, StreamOptions opts) {
  if (peer == impl_->self) co_return fail("cannot dial self");
  if (closed()) co_return fail("host closed");
  if (auto c = HostInternals::best_conn(*this, peer, opts.allow_limited);
      c && !(opts.direct_only && is_relayed_addr(c->info.remote_addr))) {
    co_return Result<void>{};
  }

  // A caller that refuses the limited relayed connection we have wants a direct one, not
  // another limited connection through a relay.
  const bool skip_relayed = opts.direct_only || HostInternals::best_conn(*this, peer, true) != nullptr;
  std::vector<Multiaddr> targets;
  std::vector<std::shared_ptr<Transport>> vias;
  auto add = [&](const Multiaddr& a) {
    if (skip_relayed && is_relayed_addr(a)) return;
    auto [bare, id] = a.split_peer();
    if (id && *id != peer.bytes()) return;
    auto via = impl_->transport_for(bare);
    if (!via) return;
    if (std::find(targets.begin(), targets.end(), bare) == targets.end()) {
      targets.push_back(std::move(bare));
      vias.push_back(std::move(via));
    }
  };
  for (const auto& a : addrs) add(a);
  for (const auto& a : impl_->peers.addrs(peer, Clock::now())) add(a);
  if (targets.empty()) co_return fail("no dialable addresses for " + peer.to_base58());

  using Outcome =
      asio::experimental::concurrent_channel<void(boost::system::error_code, Result<std::shared_ptr<HostConnection>>)>;
  // One slot more than there are dials, for the caller's cancellation below.
  auto results = std::make_shared<Outcome>(impl_->ex, targets.size() + 1);
  auto self = shared_from_this();
  // The first dial to succeed answers; one that succeeds after it is closed before it joins
  // the list, so that a caller who closes the peer's connections right after the answer
  // closes them all, and nobody sees a connection that is going away.
  auto won = std::make_shared<std::atomic<bool>>(false);
  for (size_t i = 0; i < targets.size(); ++i) {
    asio::co_spawn(
        asio::make_strand(impl_->ex),
        [self, peer, t = targets[i], via = vias[i], results, won,
         as_listener = opts.upgrade_as_listener]() -> Task<void> {
          auto r = co_await HostInternals::dial_one(self, peer, t, via, as_listener);
          if (r && won->exchange(true)) {
            (*r)->mux->close();
            r = fail("another dial to the peer succeeded first");
          } else if (r && !HostInternals::adopt(self, *r)) {
            r = fail(Error::wrap("host closed", ErrClosed));
          }
          if (!r) r = std::unexpected(Error::wrap(t.to_string() + ": " + r.error().message(), r.error()));
          results->try_send(boost::system::error_code{}, std::move(r));
        },
        asio::detached);
  }
  std::string errors;
  Error last;
  // A cancelled receive would leave a Boost 1.81 channel unable to take later sends, so
  // the receive itself is never cancelled: the caller's cancellation arrives as a message.
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) {
    slot.assign([results](asio::cancellation_type) {
      results->try_send(asio::error::operation_aborted,
                        Result<std::shared_ptr<HostConnection>>(fail("dial cancelled")));
    });
  }
  struct ClearSlot {
    asio::cancellation_slot s;
    ~ClearSlot() {
      if (s.is_connected()) s.clear();
    }
  } clear_slot{slot};
  for (size_t i = 0; i < targets.size(); ++i) {
    auto [ec, r] = co_await results->async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    if (ec) co_return fail(Error::from_code("dial " + peer.to_base58(), ec));
    if (r) co_return Result<void>{};
    if (!errors.empty()) errors += "; ";
    errors += r.error().message();
    last = r.error();
  }
  co_return fail(Error::wrap("failed to dial " + peer.to_base58() + ": " + errors, last));
}

Task<Result<std::pair<std::shared_ptr<MuxedStream>, std::string>>> Host::new_stream(PeerId peer,
                                                                                    std::vector<std::string> protocols,
                                                                                    StreamOptions opts) {
  auto conn = HostInternals::best_conn(*this, peer, opts.allow_limited);
  if (!conn && opts.no_dial) co_return fail(Error::wrap("no connection to " + peer.to_base58(), ErrClosed));
  if (!conn) {
    auto r = co_await connect(peer, {}, opts);
    if (!r) co_return std::unexpected(r.error());
    conn = HostInternals::best_conn(*this, peer, opts.allow_limited);
    if (!conn) {
      if (HostInternals::best_conn(*this, peer, true)) co_return fail("limited connection to " + peer.to_base58());
      co_return fail("no connection to " + peer.to_base58());
    }
  }
  auto scope = impl_->rm.open_stream(peer, Direction::Outbound);
  if (!scope) co_return std::unexpected(scope.error());
  auto s = co_await conn->mux->open_stream();
  if (!s) co_return std::unexpected(s.error());
  if (protocols.size() == 1 && impl_->peers.supports(peer, protocols[0])) {
    scope->negotiated();
    std::shared_ptr<MuxedStream> lazy = ms_select_lazy(*s, protocols[0]);
    co_return std::pair{std::make_shared<ScopedStream>(std::move(lazy), std::move(*scope)), protocols[0]};
  }
  Error timeout = ErrTimeout;
  auto chosen = co_await util::with_timeout(ms_select(**s, protocols), impl_->opts.negotiate_timeout, timeout);
  if (!chosen) {
    (*s)->reset();
    co_return std::unexpected(chosen.error());
  }
  scope->negotiated();
  std::shared_ptr<MuxedStream> stream = std::make_shared<ScopedStream>(*s, std::move(*scope));
  co_return std::pair{std::move(stream), *chosen};
}

Task<Result<void>> Host::send_quic_datagram(Multiaddr to, Bytes data) {
  if (closed()) co_return fail(Error::wrap("host closed", ErrClosed));
  auto t = impl_->quic->endpoint();
  if (!t) co_return std::unexpected(t.error());
  auto transport = *t;
  co_return co_await transport->send_datagram(to, std::move(data));
}

}  // namespace kb::p2p
