#include "internal/p2p/dcutr/dcutr.hpp"

#include <mutex>
#include <random>

#include "internal/p2p/dcutr/dcutr.pb.h"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

namespace {

BytesView as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string as_string(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Task<Result<HolePunchMessage>> read_msg(Stream& s) {
  auto body = co_await read_delimited(s, kDcutrMaxMessage);
  if (!body) co_return std::unexpected(Error::wrap("dcutr: " + body.error().message(), body.error()));
  co_return decode_holepunch(*body);
}

Task<Result<void>> write_msg(Stream& s, HolePunchMessage::Type type, const std::vector<Multiaddr>& addrs) {
  HolePunchMessage m{type, addrs};
  Bytes body = encode_holepunch(m);
  co_return co_await write_delimited(s, body);
}

// What we tell the peer to dial: the addresses others saw us at, then our own, never a circuit.
std::vector<Multiaddr> own_addrs(Host& h) {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& a) {
    if (is_relayed_addr(a) || std::find(out.begin(), out.end(), a) != out.end()) return;
    out.push_back(a);
  };
  for (const auto& o : h.peerstore().observed_addrs(Clock::now())) add(o.addr);
  for (const auto& a : h.addrs()) add(a);
  return out;
}

bool has_direct(Host& h, const PeerId& peer) {
  for (const auto& c : h.connections(peer)) {
    if (!is_relayed_addr(c.remote_addr)) return true;
  }
  return false;
}

}  // namespace

Bytes encode_holepunch(const HolePunchMessage& m) {
  pb::dcutr::HolePunch msg;
  msg.set_type(static_cast<pb::dcutr::HolePunch::Type>(m.type));
  for (const auto& a : m.addrs) msg.add_obsaddrs(as_string(a.encode()));
  std::string out = msg.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<HolePunchMessage> decode_holepunch(BytesView body) {
  pb::dcutr::HolePunch msg;
  // A missing type (required) or one outside the table fails the parse.
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) return fail("dcutr: malformed message");
  HolePunchMessage out;
  out.type = static_cast<HolePunchMessage::Type>(msg.type());
  for (const auto& raw : msg.obsaddrs()) {
    if (auto a = Multiaddr::decode(as_bytes(raw))) out.addrs.push_back(std::move(*a));
  }
  return out;
}

struct Dcutr::Impl : std::enable_shared_from_this<Dcutr::Impl> {
  std::weak_ptr<Host> host;
  DcutrOptions opts;
  std::mutex mu;
  std::vector<std::function<void(const DcutrResult&)>> listeners;

  void report(const DcutrResult& r) {
    std::vector<std::function<void(const DcutrResult&)>> fns;
    {
      std::lock_guard lk(mu);
      fns = listeners;
    }
    for (const auto& fn : fns) fn(r);
  }

  // Dials the peer's direct addresses; on success the relayed connections go after the grace.
  // The initiator is the listening side of TCP connections (the peer dials it at the same time).
  Task<Result<void>> dial_direct(std::shared_ptr<Host> h, PeerId peer, std::vector<Multiaddr> addrs,
                                 bool initiator = false) {
    StreamOptions so;
    so.direct_only = true;
    so.upgrade_as_listener = initiator;
    auto r = co_await util::with_timeout(h->connect(peer, std::move(addrs), so), opts.dial_timeout, ErrTimeout);
    if (!r) co_return r;
    if (!has_direct(*h, peer)) co_return fail("dcutr: no direct connection came up");
    asio::co_spawn(asio::make_strand(h->executor()), close_relayed_later(h, peer, opts.relay_close_grace),
                   asio::detached);
    co_return r;
  }

  // The initiator's half: TCP addresses are dialled (the two SYNs cross: a simultaneous
  // open), QUIC addresses get random datagrams from our QUIC socket every 10 to 200 ms, which
  // open our NAT for the peer's QUIC dial; done when a direct connection is up either way.
  Task<Result<void>> initiator_direct(std::shared_ptr<Host> h, PeerId peer, std::vector<Multiaddr> addrs) {
    std::vector<Multiaddr> quic, other;
    for (auto& a : addrs) (quic_can_dial(a) ? quic : other).push_back(std::move(a));
    if (quic.empty()) co_return co_await dial_direct(h, peer, std::move(other), true);
    if (!other.empty()) {
      auto self = shared_from_this();
      asio::co_spawn(
          asio::make_strand(h->executor()),
          [self, h, peer, other]() -> Task<void> {
            co_await self->dial_direct(h, peer, other, true);  // success shows as a direct connection
          },
          asio::detached);
    }
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(10, 200), size(64, 256), byte(0, 255);
    const auto deadline = Clock::now() + opts.dial_timeout;
    while (Clock::now() < deadline && !h->closed()) {
      if (has_direct(*h, peer)) {
        asio::co_spawn(asio::make_strand(h->executor()), close_relayed_later(h, peer, opts.relay_close_grace),
                       asio::detached);
        co_return Result<void>{};
      }
      for (const auto& a : quic) {
        Bytes noise(static_cast<size_t>(size(rng)));
        for (auto& b : noise) b = static_cast<uint8_t>(byte(rng));
        co_await h->send_quic_datagram(a, std::move(noise));
      }
      co_await util::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    }
    co_return fail("dcutr: no direct connection came up");
  }

  static Task<void> close_relayed_later(std::weak_ptr<Host> weak, PeerId peer, std::chrono::milliseconds grace) {
    co_await util::sleep_for(grace);
    auto h = weak.lock();
    if (!h || !has_direct(*h, peer)) co_return;
    for (const auto& c : h->connections(peer)) {
      if (is_relayed_addr(c.remote_addr)) h->close_connection(c.id);
    }
  }

  Task<Result<std::chrono::nanoseconds>> initiate_once(std::shared_ptr<Host> h, PeerId peer) {
    StreamOptions so;
    so.allow_limited = true;
    std::vector<std::string> protos{std::string(kDcutrProtocol)};
    auto s = co_await h->new_stream(peer, std::move(protos), so);
    if (!s) co_return std::unexpected(s.error());
    auto stream = s->first;
    stream->set_deadline(Clock::now() + opts.stream_timeout);
    auto mine = own_addrs(*h);
    auto t0 = Clock::now();
    auto w = co_await write_msg(*stream, HolePunchMessage::Type::Connect, mine);
    if (!w) {
      stream->reset();
      co_return std::unexpected(w.error());
    }
    auto theirs = co_await read_msg(*stream);
    if (!theirs) {
      stream->reset();
      co_return std::unexpected(theirs.error());
    }
    auto rtt = Clock::now() - t0;
    if (theirs->type != HolePunchMessage::Type::Connect) {
      stream->reset();
      co_return fail("dcutr: expected CONNECT");
    }
    auto sync = co_await write_msg(*stream, HolePunchMessage::Type::Sync, {});
    co_await stream->close();
    if (!sync) co_return std::unexpected(sync.error());
    if (theirs->addrs.empty()) co_return fail("dcutr: the peer sent no addresses");
    // The peer dials when SYNC arrives, half a round trip from now: start at the same moment.
    co_await util::sleep_for(rtt / 2);
    auto d = co_await initiator_direct(h, peer, theirs->addrs);
    if (!d) co_return std::unexpected(d.error());
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
  }

  Task<DcutrResult> upgrade(PeerId peer) {
    DcutrResult res;
    res.peer = peer;
    res.initiator = true;
    auto h = host.lock();
    if (!h) {
      res.error = "host closed";
      co_return res;
    }
    for (int i = 1; i <= opts.attempts && !has_direct(*h, peer); ++i) {
      res.attempt = i;
      auto r = co_await initiate_once(h, peer);
      if (r) {
        res.success = true;
        res.rtt = *r;
        res.error.clear();
        break;
      }
      res.error = r.error().message();
      if (h->connections(peer).empty()) break;  // the relayed connection is gone too
    }
    if (has_direct(*h, peer)) res.success = true;
    report(res);
    co_return res;
  }

  Task<void> serve(std::shared_ptr<MuxedStream> s, StreamInfo si) {
    auto h = host.lock();
    if (!h || !is_relayed_addr(si.conn.remote_addr)) {
      // Only a relayed connection has anything to upgrade.
      s->reset();
      co_return;
    }
    DcutrResult res;
    res.peer = si.conn.peer;
    res.attempt = 1;
    s->set_deadline(Clock::now() + opts.stream_timeout);
    auto connect = co_await read_msg(*s);
    if (!connect || connect->type != HolePunchMessage::Type::Connect) {
      s->reset();
      res.error = connect ? "dcutr: expected CONNECT" : connect.error().message();
      report(res);
      co_return;
    }
    auto mine = own_addrs(*h);
    auto w = co_await write_msg(*s, HolePunchMessage::Type::Connect, mine);
    Result<HolePunchMessage> sync = std::unexpected(w ? Error("dcutr: no SYNC") : w.error());
    if (w) sync = co_await read_msg(*s);
    co_await s->close();
    if (!sync || sync->type != HolePunchMessage::Type::Sync) {
      res.error = sync ? "dcutr: expected SYNC" : sync.error().message();
      report(res);
      co_return;
    }
    auto d = co_await dial_direct(h, si.conn.peer, connect->addrs);
    res.success = d.has_value() || has_direct(*h, si.conn.peer);
    if (!res.success) res.error = d.error().message();
    report(res);
  }
};

Dcutr::Dcutr(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Dcutr> Dcutr::attach(std::shared_ptr<Host> host, std::shared_ptr<RelayClient> relay,
                                     DcutrOptions opts) {
  if (!opts.enabled) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  impl->opts = opts;
  // The host holds the handler and the relay client the listener; both keep the service.
  host->set_stream_handler(std::string(kDcutrProtocol),
                           [impl](std::shared_ptr<MuxedStream> s, StreamInfo si) -> Task<void> {
                             auto self = impl;
                             co_await self->serve(std::move(s), std::move(si));
                           });
  if (relay) {
    std::weak_ptr<Host> weak = host;
    relay->on_inbound([impl, weak](const ConnectionInfo& ci) {
      auto h = weak.lock();
      if (!h) return;
      auto self = impl;
      asio::co_spawn(
          asio::make_strand(h->executor()), [self, peer = ci.peer]() -> Task<void> { co_await self->upgrade(peer); },
          asio::detached);
    });
  }
  return std::make_shared<Dcutr>(std::move(impl));
}

void Dcutr::on_result(std::function<void(const DcutrResult&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->listeners.push_back(std::move(fn));
}

Task<DcutrResult> Dcutr::upgrade(PeerId peer) {
  auto impl = impl_;
  co_return co_await impl->upgrade(std::move(peer));
}

}  // namespace kb::p2p
