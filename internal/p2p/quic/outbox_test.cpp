// The queue between the connections and the socket: what is queued arrives whole and in
// order, senders are told to wait past the high water and told again when there is room,
// and a close still sends what came before it, through the outbox's own descriptor.
#include "internal/p2p/quic/detail/outbox.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "internal/util/testing/waiter.hpp"

namespace kb::p2p::quic {
namespace {

struct Fixture {
  asio::io_context io;
  Udp::socket tx{io}, rx{io};
  Udp::endpoint to;

  Fixture() {
    Udp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    for (auto* s : {&tx, &rx}) {
      s->open(at.protocol());
      s->bind(at);
      s->non_blocking(true);
    }
    rx.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    to = rx.local_endpoint();
  }

  // Runs the outbox's strand until the datagrams sent so far went out.
  void run() {
    io.restart();
    io.run();
  }

  // The next `want` datagrams on the receiving socket, in order; fewer when it went quiet
  // for the hang guard.
  std::vector<Bytes> received(size_t want) {
    UdpIo in(rx.native_handle(), false, false);
    std::vector<Bytes> got;
    auto each = [&](BytesView d, const Udp::endpoint&) { got.emplace_back(d.begin(), d.end()); };
    while (got.size() < want) {
      if (in.receive(each)) continue;
      pollfd p{rx.native_handle(), POLLIN, 0};
      auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(util::testing::kHangGuard);
      if (::poll(&p, 1, static_cast<int>(guard.count())) != 1) break;
    }
    return got;
  }

  // A datagram from another socket, behind whatever the outbox sent before.
  void send_marker(BytesView marker) {
    Udp::socket other(io);
    other.open(asio::ip::udp::v4());
    other.send_to(asio::buffer(marker.data(), marker.size()), to);
  }
};

Bytes datagram(size_t i) {
  Bytes d(200 + (i * 37) % 1200);
  for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 7 + j);
  return d;
}

TEST(QuicOutbox, WaitsPastHighWaterAndAllArriveInOrder) {
  Fixture f;
  constexpr size_t kHighWater = 16 * 1024;
  auto box = Outbox::open(f.io.get_executor(), f.tx.native_handle(), true, kHighWater);
  ASSERT_TRUE(box) << box.error().message();
  std::vector<Bytes> want;
  size_t queued = 0, first_full = 0;
  for (size_t i = 0; i < 60; ++i) {
    want.push_back(datagram(i));
    queued += want.back().size();
    const bool room = (*box)->send(want.back(), f.to);
    EXPECT_EQ(room, queued < kHighWater) << i;
    if (!room && first_full == 0) first_full = i;
  }
  ASSERT_GT(first_full, 0u);
  // A run of equal datagrams in the first bytes of a buffer the outbox takes, segmented
  // by the kernel where it can.
  Bytes run(1200 * 5 + 300, 0x33);
  run.resize(run.size() + 500, 0x44);  // not part of the run
  const uint8_t* taken = run.data();
  ASSERT_FALSE((*box)->send_buffer(run, 1200 * 5 + 300, f.to, 1200));
  EXPECT_NE(run.data(), taken);
  for (int k = 0; k < 5; ++k) want.emplace_back(1200, 0x33);
  want.emplace_back(300, 0x33);

  std::atomic<size_t> left_at_room{SIZE_MAX};
  (*box)->when_room([&] { left_at_room = (*box)->queued_bytes(); });
  f.run();
  EXPECT_LE(left_at_room.load(), kHighWater / 2);
  EXPECT_EQ((*box)->queued_bytes(), 0u);
  EXPECT_EQ(f.received(want.size()), want);

  // With the queue empty, room is there at once.
  bool called = false;
  (*box)->when_room([&] { called = true; });
  f.run();
  EXPECT_TRUE(called);
}

TEST(QuicOutbox, CloseSendsWhatCameBeforeItOnItsOwnDescriptor) {
  Fixture f;
  auto box = Outbox::open(f.io.get_executor(), f.tx.native_handle(), false);
  ASSERT_TRUE(box) << box.error().message();
  std::vector<Bytes> want;
  for (size_t i = 0; i < 10; ++i) {
    want.push_back(datagram(i));
    ASSERT_TRUE((*box)->send(want.back(), f.to));
  }
  f.tx.close();  // the connections' socket may close first
  (*box)->close();
  EXPECT_TRUE((*box)->send(datagram(99), f.to));  // dropped, as the network may
  bool called = false;
  (*box)->when_room([&] { called = true; });
  f.run();
  EXPECT_TRUE(called);
  EXPECT_EQ((*box)->queued_bytes(), 0u);
  const Bytes marker(3, 0xee);
  f.send_marker(marker);
  want.push_back(marker);  // and nothing from after the close before it
  EXPECT_EQ(f.received(want.size()), want);
}

// An idle outbox lets go of the port at once: a transport stopped and started again on
// the same port finds it free without waiting for the strand.
TEST(QuicOutbox, IdleCloseFreesThePortAtOnce) {
  Fixture f;
  const Udp::endpoint at = f.tx.local_endpoint();
  auto box = Outbox::open(f.io.get_executor(), f.tx.native_handle(), true);
  ASSERT_TRUE(box) << box.error().message();
  f.tx.close();
  Udp::socket again(f.io);
  again.open(at.protocol());
  boost::system::error_code ec;
  again.bind(at, ec);
  EXPECT_EQ(ec, asio::error::address_in_use) << "the outbox holds the port while it is open";
  (*box)->close();
  again.bind(at, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Senders on several threads while the strand drains on others: each sender's datagrams
// arrive whole and in its order.
TEST(QuicOutbox, SendersOnManyThreadsKeepTheirOrder) {
  Fixture f;
  auto box = Outbox::open(f.io.get_executor(), f.tx.native_handle(), true);
  ASSERT_TRUE(box) << box.error().message();
  constexpr size_t kSenders = 4, kEach = 40;
  auto guard = asio::make_work_guard(f.io);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { f.io.run(); });
  std::vector<std::thread> senders;
  for (size_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (size_t i = 0; i < kEach; ++i) {
        Bytes d = datagram(i);
        d[0] = static_cast<uint8_t>(s);
        d[1] = static_cast<uint8_t>(i);
        (*box)->send(d, f.to);
      }
    });
  }
  for (auto& t : senders) t.join();
  auto got = f.received(kSenders * kEach);
  guard.reset();
  for (auto& t : io_threads) t.join();
  ASSERT_EQ(got.size(), kSenders * kEach);
  std::vector<size_t> next(kSenders, 0);
  for (const auto& d : got) {
    ASSERT_GE(d.size(), 2u);
    const size_t s = d[0], i = d[1];
    ASSERT_LT(s, kSenders);
    Bytes want = datagram(i);
    want[0] = static_cast<uint8_t>(s);
    want[1] = static_cast<uint8_t>(i);
    EXPECT_EQ(i, next[s]++);
    EXPECT_EQ(d, want);
  }
}

}  // namespace
}  // namespace kb::p2p::quic
