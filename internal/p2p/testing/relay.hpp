// Test support: a small relay of the tests' own, and hosts on loopback for relay tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/p2p/relay/relay.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"

namespace kb::p2p::testing {

using namespace std::chrono_literals;

// ---- a relay of the test's own -----------------------------------------------------------

struct TestRelayConfig {
  std::optional<RelayLimit> limit;
  bool check_reservations = true;  // false: CONNECT reaches the target even without one
  RelayStatus reserve_answer = RelayStatus::Ok;
  int64_t expire_in_s = 3600;
  std::vector<Bytes> extra_reservation_addrs;  // put into the reservation besides its own
  std::function<void()> on_reserve;            // called at each reservation request, before the answer
};

inline TestRelayConfig relay_cfg(const std::function<void(TestRelayConfig&)>& set) {
  TestRelayConfig c;
  set(c);
  return c;
}

inline Task<void> pump(std::shared_ptr<MuxedStream> from, std::shared_ptr<MuxedStream> to) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await from->read_some(buf);
    if (!n) break;
    auto w = co_await to->write(BytesView(buf.data(), *n));
    if (!w) break;
  }
  co_await to->close_write();
}

inline void serve_relay(std::shared_ptr<Host> relay, TestRelayConfig cfg) {
  auto reserved = std::make_shared<std::set<PeerId>>();
  auto mu = std::make_shared<std::mutex>();
  std::weak_ptr<Host> weak = relay;
  relay->set_stream_handler(
      std::string(kRelayHopProtocol), [=](std::shared_ptr<MuxedStream> s, StreamInfo si) -> Task<void> {
        auto h = weak.lock();
        if (!h) co_return;
        auto body = co_await read_delimited(*s, kRelayMaxMessage);
        if (!body) co_return;
        auto msg = decode_hop(*body);
        if (!msg) co_return;
        HopMessage answer;
        answer.type = HopMessage::Type::Status;
        if (msg->type == HopMessage::Type::Reserve) {
          if (cfg.on_reserve) cfg.on_reserve();
          answer.status = cfg.reserve_answer;
          if (cfg.reserve_answer == RelayStatus::Ok) {
            std::lock_guard lk(*mu);
            reserved->insert(si.conn.peer);
            RelayReservationMsg r;
            r.expire = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                cfg.expire_in_s);
            r.addrs = cfg.extra_reservation_addrs;
            r.addrs.push_back(h->listen_addrs().front().with({ma::P2P, h->id().bytes()}).encode());
            answer.reservation = r;
            answer.limit = cfg.limit;
          }
          Bytes out = encode_hop(answer);
          co_await write_delimited(*s, out);
          co_await s->close();
          co_return;
        }
        auto target = PeerId::from_bytes(msg->peer ? msg->peer->id : Bytes{});
        bool ok_target = false;
        {
          std::lock_guard lk(*mu);
          ok_target = target && (!cfg.check_reservations || reserved->count(*target));
        }
        std::shared_ptr<MuxedStream> out_stream;
        if (ok_target) {
          std::vector<std::string> protos{std::string(kRelayStopProtocol)};
          auto st = co_await h->new_stream(*target, std::move(protos));
          if (st) {
            StopMessage stop;
            stop.peer = RelayPeer{si.conn.peer.bytes(), {}};
            stop.limit = cfg.limit;
            Bytes sb = encode_stop(stop);
            co_await write_delimited(*st->first, sb);
            auto reply = co_await read_delimited(*st->first, kRelayMaxMessage);
            auto rm = reply ? decode_stop(*reply) : Result<StopMessage>(fail("no reply"));
            if (rm && rm->status == RelayStatus::Ok) out_stream = st->first;
          }
          answer.status = out_stream ? RelayStatus::Ok : RelayStatus::ConnectionFailed;
        } else {
          answer.status = RelayStatus::NoReservation;
        }
        answer.limit = cfg.limit;
        Bytes out = encode_hop(answer);
        co_await write_delimited(*s, out);
        if (!out_stream) {
          co_await s->close();
          co_return;
        }
        using namespace asio::experimental::awaitable_operators;
        co_await (pump(s, out_stream) && pump(out_stream, s));
      });
}

// ---- hosts ------------------------------------------------------------------------------

class RelayHosts : public LoopbackHosts {
 protected:
  void TearDown() override {
    for (auto& a : autos_) a->stop();
    LoopbackHosts::TearDown();
  }

  Multiaddr circuit(const std::shared_ptr<Host>& relay, const std::shared_ptr<Host>& target) {
    return relay->listen_addrs()
        .front()
        .with({ma::P2P, relay->id().bytes()})
        .with({ma::P2P_CIRCUIT, {}})
        .with({ma::P2P, target->id().bytes()});
  }

  // A reserves on R; returns the reservation.
  Result<Reservation> reserve(const std::shared_ptr<RelayClient>& client, const std::shared_ptr<Host>& relay) {
    return run(client->reserve(relay->id(), relay->listen_addrs()));
  }

  std::vector<std::shared_ptr<AutoRelay>> autos_;
};

}  // namespace kb::p2p::testing
