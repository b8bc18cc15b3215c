// Test support: a small relay of the tests' own and a fixture of hosts on loopback.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/p2p/stream.hpp"
#include "internal/p2p/relay/relay.hpp"

namespace kb::p2p::testing {

using namespace std::chrono_literals;

inline Multiaddr maddr(const std::string& text) { return *Multiaddr::parse(text); }

// ---- a relay of the test's own -----------------------------------------------------------

struct TestRelayConfig {
  std::optional<RelayLimit> limit;
  bool check_reservations = true;  // false: CONNECT reaches the target even without one
  RelayStatus reserve_answer = RelayStatus::Ok;
  int64_t expire_in_s = 3600;
  std::vector<Bytes> extra_reservation_addrs;  // put into the reservation besides its own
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
  relay->set_stream_handler(std::string(kRelayHopProtocol), [=](std::shared_ptr<MuxedStream> s,
                                                                StreamInfo si) -> Task<void> {
    auto h = weak.lock();
    if (!h) co_return;
    auto body = co_await read_delimited(*s, kRelayMaxMessage);
    if (!body) co_return;
    auto msg = decode_hop(*body);
    if (!msg) co_return;
    HopMessage answer;
    answer.type = HopMessage::Type::Status;
    if (msg->type == HopMessage::Type::Reserve) {
      answer.status = cfg.reserve_answer;
      if (cfg.reserve_answer == RelayStatus::Ok) {
        std::lock_guard lk(*mu);
        reserved->insert(si.conn.peer);
        RelayReservationMsg r;
        r.expire = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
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

class RelayHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    for (auto& a : autos_) a->stop();
    for (auto& h : hosts_) h->close();
    hosts_.clear();
    std::this_thread::sleep_for(300ms);
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Host> make_host(const std::function<void(HostOptions&)>& tweak = {}) {
    HostOptions opts;
    opts.identity = PrivateKey::generate();
    opts.listen_addrs = {maddr("/ip4/127.0.0.1/tcp/0")};
    if (tweak) tweak(opts);
    auto h = Host::create(ioc_.get_executor(), std::move(opts));
    EXPECT_TRUE(h) << h.error().message();
    hosts_.push_back(*h);
    (*h)->set_stream_handler("/echo/1.0.0", [](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) break;
        auto w = co_await s->write(BytesView(buf.data(), *n));
        if (!w) break;
      }
      co_await s->close();
    });
    return *h;
  }

  template <class T>
  T run(Task<T> task) {
    auto fut = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  static Task<Result<std::string>> echo(std::shared_ptr<Host> from, PeerId to, std::string text, StreamOptions so) {
    std::vector<std::string> protos{"/echo/1.0.0"};
    auto s = co_await from->new_stream(to, std::move(protos), so);
    if (!s) co_return std::unexpected(s.error());
    auto& st = *s->first;
    auto w = co_await st.write(BytesView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!w) co_return std::unexpected(w.error());
    co_await st.close_write();
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await st.read_some(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_await st.close();
    co_return got;
  }

  Multiaddr circuit(const std::shared_ptr<Host>& relay, const std::shared_ptr<Host>& target) {
    return relay->listen_addrs().front().with({ma::P2P, relay->id().bytes()}).with({ma::P2P_CIRCUIT, {}}).with(
        {ma::P2P, target->id().bytes()});
  }

  // A reserves on R; returns the reservation.
  Result<Reservation> reserve(const std::shared_ptr<RelayClient>& client, const std::shared_ptr<Host>& relay) {
    return run(client->reserve(relay->id(), relay->listen_addrs()));
  }

  static bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Host>> hosts_;
  std::vector<std::shared_ptr<AutoRelay>> autos_;
};

}  // namespace kb::p2p::testing
