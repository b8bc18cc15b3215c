// The relay transport: dialling circuit addresses through "hop" CONNECT, taking relayed
// connections on "stop", and making reservations with "hop" RESERVE.
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "internal/p2p/host/connmgr.hpp"
#include "internal/p2p/relay/relay.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

namespace {

constexpr std::string_view kRelayProtectTag = "relay-reservation";

// The parts of a circuit address without its target: "<relay addr>/p2p/<relay>/p2p-circuit".
struct CircuitParts {
  Multiaddr relay_addr;  // may be empty
  PeerId relay;
};

std::optional<CircuitParts> split_circuit(const Multiaddr& a) {
  const auto& parts = a.components();
  if (parts.size() < 2 || parts.back().code != ma::P2P_CIRCUIT) return std::nullopt;
  const auto& p2p = parts[parts.size() - 2];
  if (p2p.code != ma::P2P) return std::nullopt;
  auto id = PeerId::from_bytes(p2p.value);
  if (!id) return std::nullopt;
  CircuitParts out;
  out.relay = std::move(*id);
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i].code == ma::P2P_CIRCUIT) return std::nullopt;  // no relaying over relays
    out.relay_addr = out.relay_addr.with(parts[i]);
  }
  return out;
}

Multiaddr circuit_of(const Multiaddr& relay_addr, const PeerId& relay) {
  return relay_addr.with({ma::P2P, relay.bytes()}).with({ma::P2P_CIRCUIT, {}});
}

Error refusal(std::string what, RelayStatus st) {
  return Error(fmt::format("{}: {}", what, relay_status_name(st))).with_detail(RelayRefusal{st});
}

Task<Result<HopMessage>> read_hop(Stream& s) {
  auto body = co_await read_delimited(s, kRelayMaxMessage);
  if (!body) co_return std::unexpected(Error::wrap("relay: " + body.error().message(), body.error()));
  co_return decode_hop(*body);
}

Task<Result<void>> write_hop(Stream& s, const HopMessage& m) {
  Bytes body = encode_hop(m);
  co_return co_await write_delimited(s, body);
}

Task<Result<void>> write_stop_status(Stream& s, RelayStatus st) {
  StopMessage m;
  m.type = StopMessage::Type::Status;
  m.status = st;
  Bytes body = encode_stop(m);
  co_return co_await write_delimited(s, body);
}

// The relay's answer must be a STATUS; anything but OK is a refusal.
Result<void> check_status(const HopMessage& m, std::string_view what) {
  if (m.type != HopMessage::Type::Status)
    return fail(fmt::format("{}: relay answered with an unexpected message", what));
  RelayStatus st = m.status.value_or(RelayStatus::Unused);
  if (st != RelayStatus::Ok) return fail(refusal(std::string(what) + " refused", st));
  return {};
}

}  // namespace

struct RelayClient::Impl {
  Executor ex;
  std::weak_ptr<Host> host;
  RelayClientOptions opts;
  mutable std::mutex mu;
  std::map<PeerId, Reservation> reservations;
  std::vector<InboundListener> listeners;

  bool has_reservation(const PeerId& relay) const {
    std::lock_guard lk(mu);
    auto it = reservations.find(relay);
    return it != reservations.end() && it->second.expire > std::chrono::system_clock::now();
  }

  Task<Result<RawConnection>> dial(PeerId target, Multiaddr addr) {
    auto h = host.lock();
    if (!h) co_return fail("relay: host closed");
    auto parts = split_circuit(addr);
    if (!parts) co_return fail("relay: not a circuit address: " + addr.to_string());
    if (parts->relay == target) co_return fail("relay: the relay is the target");
    std::vector<Multiaddr> relay_addrs;
    if (!parts->relay_addr.empty()) relay_addrs.push_back(parts->relay_addr);
    StreamOptions direct;
    direct.direct_only = true;
    auto c = co_await h->connect(parts->relay, relay_addrs, direct);
    if (!c)
      co_return std::unexpected(
          Error::wrap("relay " + parts->relay.to_base58() + ": " + c.error().message(), c.error()));
    std::vector<std::string> protos{std::string(kRelayHopProtocol)};
    auto s = co_await h->new_stream(parts->relay, std::move(protos));
    if (!s) co_return std::unexpected(Error::wrap("relay hop stream: " + s.error().message(), s.error()));
    auto stream = s->first;
    // Bounded by the host's dial time-out around the whole dial; the deadline is a second guard.
    stream->set_deadline(Clock::now() + opts.reserve_timeout);
    HopMessage req;
    req.type = HopMessage::Type::Connect;
    req.peer = RelayPeer{target.bytes(), {}};
    auto w = co_await write_hop(*stream, req);
    if (!w) {
      stream->reset();
      co_return std::unexpected(w.error());
    }
    auto resp = co_await read_hop(*stream);
    if (!resp) {
      stream->reset();
      co_return std::unexpected(resp.error());
    }
    if (auto ok = check_status(*resp, "relay connect"); !ok) {
      stream->reset();
      co_return std::unexpected(ok.error());
    }
    stream->set_deadline(Clock::time_point::max());
    RawConnection raw;
    raw.stream = stream;
    raw.local_addr = *Multiaddr::parse("/p2p-circuit");
    raw.remote_addr = circuit_of(parts->relay_addr, parts->relay);
    raw.transport = "relay";
    raw.limited = resp->limit && resp->limit->limits();
    co_return raw;
  }

  Task<void> serve_stop(std::shared_ptr<MuxedStream> s, StreamInfo si) {
    auto h = host.lock();
    if (!h) {
      s->reset();
      co_return;
    }
    const PeerId relay = si.conn.peer;
    s->set_deadline(Clock::now() + opts.stop_timeout);
    auto body = co_await read_delimited(*s, kRelayMaxMessage);
    if (!body) {
      s->reset();
      co_return;
    }
    auto msg = decode_stop(*body);
    RelayStatus refuse = RelayStatus::Ok;
    std::optional<PeerId> from;
    if (!msg) {
      refuse = RelayStatus::MalformedMessage;
    } else if (msg->type != StopMessage::Type::Connect) {
      refuse = RelayStatus::UnexpectedMessage;
    } else if (!msg->peer) {
      refuse = RelayStatus::MalformedMessage;
    } else if (auto id = PeerId::from_bytes(msg->peer->id); !id) {
      refuse = RelayStatus::MalformedMessage;
    } else if (!has_reservation(relay)) {
      // Only relays we asked to relay for us may hand us connections.
      refuse = RelayStatus::PermissionDenied;
    } else {
      from = std::move(*id);
    }
    if (refuse != RelayStatus::Ok) {
      auto w = co_await write_stop_status(*s, refuse);
      if (w)
        co_await s->close();
      else
        s->reset();
      co_return;
    }
    auto w = co_await write_stop_status(*s, RelayStatus::Ok);
    if (!w) {
      s->reset();
      co_return;
    }
    s->set_deadline(Clock::time_point::max());
    RawConnection raw;
    raw.stream = s;
    raw.local_addr = *Multiaddr::parse("/p2p-circuit");
    raw.remote_addr = circuit_of(si.conn.remote_addr, relay);
    raw.transport = "relay";
    raw.limited = msg->limit && msg->limit->limits();
    Executor strand = asio::make_strand(ex);
    auto up = co_await asio::co_spawn(strand, h->adopt_inbound(std::move(raw), strand), asio::use_awaitable);
    if (!up) co_return;
    if (up->peer != *from) {
      // The relay named someone else than the peer the handshake proved.
      h->close_connection(up->id);
      co_return;
    }
    std::vector<InboundListener> fns;
    {
      std::lock_guard lk(mu);
      fns = listeners;
    }
    for (const auto& fn : fns) fn(*up);
  }

  Task<Result<Reservation>> reserve(PeerId relay, std::vector<Multiaddr> addrs) {
    auto h = host.lock();
    if (!h) co_return fail("relay: host closed");
    StreamOptions direct;
    direct.direct_only = true;
    auto c = co_await h->connect(relay, addrs, direct);
    if (!c) co_return std::unexpected(c.error());
    std::vector<std::string> protos{std::string(kRelayHopProtocol)};
    auto s = co_await h->new_stream(relay, std::move(protos));
    if (!s) co_return std::unexpected(Error::wrap("relay hop stream: " + s.error().message(), s.error()));
    auto stream = s->first;
    stream->set_deadline(Clock::now() + opts.reserve_timeout);
    HopMessage req;
    req.type = HopMessage::Type::Reserve;
    auto w = co_await write_hop(*stream, req);
    if (!w) {
      stream->reset();
      co_return std::unexpected(w.error());
    }
    auto resp = co_await read_hop(*stream);
    co_await stream->close();
    if (!resp) co_return std::unexpected(resp.error());
    if (auto ok = check_status(*resp, "relay reservation"); !ok) co_return std::unexpected(ok.error());
    if (!resp->reservation) co_return fail("relay reservation: the relay sent no reservation");
    auto now = std::chrono::system_clock::now();
    Reservation r;
    r.relay = relay;
    r.expire = std::chrono::system_clock::time_point(
        std::chrono::seconds(std::min<uint64_t>(resp->reservation->expire, static_cast<uint64_t>(INT32_MAX) * 8)));
    if (r.expire <= now) co_return fail("relay reservation: the reservation has already expired");
    r.voucher = resp->reservation->voucher;
    r.limit = resp->limit;
    for (const auto& raw : resp->reservation->addrs) {
      auto a = Multiaddr::decode(raw);
      if (!a || is_relayed_addr(*a)) continue;
      auto [bare, id] = a->split_peer();
      if (id && *id != relay.bytes()) continue;  // an address of someone else
      if (bare.empty()) continue;
      Multiaddr full = bare.with({ma::P2P, relay.bytes()});
      if (std::find(r.addrs.begin(), r.addrs.end(), full) == r.addrs.end()) r.addrs.push_back(std::move(full));
    }
    if (r.addrs.empty()) {
      // The relay told no public address: the one we reached it at still works for peers
      // that can reach it the same way.
      auto conns = h->connections(relay);
      for (const auto& ci : conns) {
        if (is_relayed_addr(ci.remote_addr)) continue;
        r.addrs.push_back(ci.remote_addr.with({ma::P2P, relay.bytes()}));
        break;
      }
    }
    h->connmgr().protect(relay, kRelayProtectTag);
    {
      std::lock_guard lk(mu);
      reservations[relay] = r;
    }
    co_return r;
  }
};

namespace {

// Circuit addresses as the host dials them: a relayed stream that the host's upgrade
// secures and multiplexes.
class CircuitTransport final : public Transport {
 public:
  explicit CircuitTransport(std::shared_ptr<RelayClient::Impl> impl) : impl_(std::move(impl)) {}

  bool can_dial(const Multiaddr& a) const override { return split_circuit(a).has_value(); }

  Task<Result<DialedConnection>> dial(DialRequest req) override {
    auto impl = impl_;
    co_return co_await dial_and_upgrade(std::move(req),
                                        [impl](const DialRequest& r) { return impl->dial(r.peer, r.addr); });
  }

 private:
  std::shared_ptr<RelayClient::Impl> impl_;
};

}  // namespace

RelayClient::RelayClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<RelayClient> RelayClient::attach(std::shared_ptr<Host> host, RelayClientOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->ex = host->executor();
  impl->host = host;
  impl->opts = opts;
  // The host keeps the transport alive; the transport holds the host only weakly.
  host->add_transport(std::make_shared<CircuitTransport>(impl));
  host->set_stream_handler(std::string(kRelayStopProtocol),
                           [impl](std::shared_ptr<MuxedStream> s, StreamInfo si) -> Task<void> {
                             auto self = impl;
                             co_await self->serve_stop(std::move(s), std::move(si));
                           });
  return std::make_shared<RelayClient>(std::move(impl));
}

Task<Result<Reservation>> RelayClient::reserve(PeerId relay, std::vector<Multiaddr> addrs) {
  auto impl = impl_;
  co_return co_await impl->reserve(std::move(relay), std::move(addrs));
}

std::vector<Reservation> RelayClient::reservations() const {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(impl_->mu);
  std::vector<Reservation> out;
  for (const auto& [id, r] : impl_->reservations) {
    if (r.expire > now) out.push_back(r);
  }
  return out;
}

void RelayClient::forget_reservation(const PeerId& relay) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->reservations.erase(relay);
  }
  if (auto h = impl_->host.lock()) h->connmgr().unprotect(relay, kRelayProtectTag);
}

void RelayClient::on_inbound(InboundListener fn) {
  std::lock_guard lk(impl_->mu);
  impl_->listeners.push_back(std::move(fn));
}

}  // namespace kb::p2p
