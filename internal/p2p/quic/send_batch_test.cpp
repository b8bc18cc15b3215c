// Packets batched into runs, and the runs on the wire: between two loopback sockets, with
// the offloads on and off on either side, what arrives is what was sent, datagram by
// datagram, at every size.
#include "internal/p2p/quic/detail/send_batch.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "internal/p2p/quic/detail/udp_io.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::p2p::quic {
namespace {

struct Sent {
  size_t bytes, segment;
  Udp::endpoint to;
  friend bool operator==(const Sent&, const Sent&) = default;
};

TEST(QuicSendBatch, GroupsRunsOfEqualPacketsToOneAddress) {
  const Udp::endpoint a(asio::ip::make_address("127.0.0.1"), 1), b(asio::ip::make_address("127.0.0.1"), 2);
  struct Case {
    std::string name;
    size_t max_segments;
    std::vector<std::pair<size_t, Udp::endpoint>> packets;
    std::vector<Sent> want;
  };
  const Case cases[] = {
      {"one run", 64, {{1200, a}, {1200, a}, {1200, a}}, {{3600, 1200, a}}},
      {"a shorter packet ends the run", 64, {{1200, a}, {700, a}, {1200, a}}, {{1900, 1200, a}, {1200, 1200, a}}},
      {"a longer packet starts a new one", 64, {{700, a}, {1200, a}}, {{700, 700, a}, {1200, 1200, a}}},
      {"another address starts a new one", 64, {{1200, a}, {1200, b}}, {{1200, 1200, a}, {1200, 1200, b}}},
      {"no segmentation: one by one", 1, {{1200, a}, {1200, a}}, {{1200, 1200, a}, {1200, 1200, a}}},
      {"the byte limit",
       64,
       std::vector<std::pair<size_t, Udp::endpoint>>(51, {1200, a}),
       {{SendBatch::kMaxBytes, 1200, a}, {1200, 1200, a}}},
      {"the segment limit",
       3,
       std::vector<std::pair<size_t, Udp::endpoint>>(4, {100, a}),
       {{300, 100, a}, {100, 100, a}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendBatch batch(c.max_segments);
    std::vector<Sent> got;
    SendBatch::Emit emit = [&](Bytes&, size_t size, size_t segment, const Udp::endpoint& to) {
      got.push_back({size, segment, to});
    };
    for (const auto& [size, to] : c.packets) batch.add(Bytes(size, 7), to, emit);
    batch.finish(emit);
    EXPECT_EQ(got, c.want);
  }
}

// In order whether the emitter copies the runs or takes their buffers, leaving an empty
// one or an old one of its own.
TEST(QuicSendBatch, KeepsThePacketsInOrder) {
  const Udp::endpoint a(asio::ip::make_address("::1"), 1);
  enum class Emitter { copies, takes_leaving_empty, takes_leaving_old };
  for (auto how : {Emitter::copies, Emitter::takes_leaving_empty, Emitter::takes_leaving_old}) {
    SCOPED_TRACE(static_cast<int>(how));
    SendBatch batch(3);
    Bytes got;
    std::vector<Bytes> taken;
    SendBatch::Emit emit = [&](Bytes& buf, size_t size, size_t, const Udp::endpoint&) {
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(size));
      if (how == Emitter::copies) return;
      Bytes other;
      if (how == Emitter::takes_leaving_old && !taken.empty()) {
        other = std::move(taken.front());
        taken.erase(taken.begin());
        std::fill(other.begin(), other.end(), uint8_t{0xee});
      }
      taken.push_back(std::exchange(buf, std::move(other)));
    };
    Bytes want;
    // Runs end by count, by a longer packet (which moves to the next buffer) and by a
    // shorter one.
    for (size_t size : {10, 10, 10, 10, 20, 20, 5, 20, 1400, 1400, 700}) {
      Bytes p(size, static_cast<uint8_t>(want.size() * 13));
      want.insert(want.end(), p.begin(), p.end());
      batch.add(p, a, emit);
    }
    batch.finish(emit);
    EXPECT_EQ(got, want);
  }
}

// Packets written in place: the library builds one packet over several calls in the same
// room, and a packet that cannot join the run held keeps its bytes when the run leaves.
TEST(QuicSendBatch, WritesPacketsInPlace) {
  const Udp::endpoint a(asio::ip::make_address("127.0.0.1"), 1);
  SendBatch batch(64);
  std::vector<std::pair<Bytes, size_t>> got;
  SendBatch::Emit emit = [&](Bytes& buf, size_t size, size_t segment, const Udp::endpoint&) {
    got.emplace_back(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(size)), segment);
  };
  auto first = batch.next(1500, emit);
  EXPECT_EQ(batch.next(1500, emit).data(), first.data());
  std::fill_n(first.data(), 1200, uint8_t{1});
  batch.commit(1200, a, emit);
  auto second = batch.next(1500, emit);
  EXPECT_EQ(second.data(), first.data() + 1200);
  std::fill_n(second.data(), 1300, uint8_t{2});
  batch.commit(1300, a, emit);  // longer than the run's packets: the run leaves first
  batch.finish(emit);
  const std::vector<std::pair<Bytes, size_t>> want{{Bytes(1200, 1), 1200}, {Bytes(1300, 2), 1300}};
  EXPECT_EQ(got, want);
}

struct DatagramPair {
  asio::io_context io;
  Udp::socket tx{io}, rx{io};

  explicit DatagramPair(const char* ip) {
    Udp::endpoint at(asio::ip::make_address(ip), 0);
    for (auto* s : {&tx, &rx}) {
      s->open(at.protocol());
      s->bind(at);
      s->non_blocking(true);
    }
  }
};

// Reads datagrams until `want` of them came; false when the socket went quiet first.
bool receive_datagrams(UdpIo& io, int fd, size_t want, std::vector<Bytes>& got, std::vector<Udp::endpoint>& from) {
  auto each = [&](BytesView d, const Udp::endpoint& f) {
    got.emplace_back(d.begin(), d.end());
    from.push_back(f);
  };
  while (got.size() < want) {
    if (io.receive(each)) continue;
    pollfd p{fd, POLLIN, 0};
    auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(util::testing::kHangGuard);
    if (::poll(&p, 1, static_cast<int>(guard.count())) != 1) return false;
  }
  return true;
}

// The datagrams a run of `count` full segments plus a `tail` comes apart into.
std::vector<Bytes> datagram_run(size_t segment, size_t count, size_t tail, uint8_t seed) {
  std::vector<Bytes> out;
  for (size_t i = 0; i <= count; ++i) {
    size_t n = i < count ? segment : tail;
    if (n == 0) continue;
    Bytes d(n);
    for (size_t j = 0; j < n; ++j) d[j] = static_cast<uint8_t>(seed + i * 31 + j);
    out.push_back(std::move(d));
  }
  return out;
}

class UdpIoBoth : public ::testing::TestWithParam<std::tuple<const char*, bool, bool>> {};

INSTANTIATE_TEST_SUITE_P(Offloads, UdpIoBoth,
                         ::testing::Combine(::testing::Values("127.0.0.1", "::1"), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)[0] == ':' ? "IPv6" : "IPv4") +
                                  (std::get<1>(info.param) ? "_Gso" : "_NoGso") +
                                  (std::get<2>(info.param) ? "_Gro" : "_NoGro");
                         });

// Runs of every segment size up to a full Ethernet frame (beyond any QUIC packet we
// send), each ending in a shorter datagram, then single datagrams up to the largest UDP
// payload the loopback path carries.
TEST_P(UdpIoBoth, EverySizeArrivesAsSent) {
  auto [ip, gso, gro] = GetParam();
  DatagramPair pair(ip);
  UdpIo tx(pair.tx.native_handle(), gso, false), rx(pair.rx.native_handle(), false, gro);
  const Udp::endpoint to = pair.rx.local_endpoint(), sender = pair.tx.local_endpoint();
  const size_t max_payload = to.address().is_v6() ? 65527 : 65507;

  auto check = [&](const std::vector<Bytes>& want, size_t segment) {
    Bytes wire;
    for (const auto& d : want) wire.insert(wire.end(), d.begin(), d.end());
    ASSERT_EQ(tx.send(wire, to, segment), wire.size());
    std::vector<Bytes> got;
    std::vector<Udp::endpoint> from;
    ASSERT_TRUE(receive_datagrams(rx, pair.rx.native_handle(), want.size(), got, from));
    ASSERT_EQ(got, want);
    for (const auto& f : from) ASSERT_EQ(f, sender);
  };
  for (size_t segment = 1; segment <= 1500; ++segment) {
    SCOPED_TRACE(segment);
    check(datagram_run(segment, 3, segment / 2, static_cast<uint8_t>(segment)), segment);
  }
  // Longer runs than one segmented send takes, split by count and by bytes.
  for (auto [segment, count] : {std::pair<size_t, size_t>{100, 150}, {1452, 50}}) {
    SCOPED_TRACE(segment);
    check(datagram_run(segment, count, 7, 3), segment);
  }
  for (size_t size : {size_t{1501}, size_t{9000}, size_t{32768}, max_payload}) {
    SCOPED_TRACE(size);
    check(datagram_run(size, 1, 0, 5), 0);
  }
}

// With the system's reports on, a datagram to a closed port comes back as "port
// unreachable": the report names that port, and it costs nothing sent after it, though
// the system hands its error to the next send first.
TEST_P(UdpIoBoth, AReportOfAClosedPortCostsNoLaterDatagram) {
  auto [ip, gso, gro] = GetParam();
  DatagramPair pair(ip);
  ASSERT_TRUE(UdpIo::report_send_errors(pair.tx.native_handle(), ip[0] == ':'));
  UdpIo tx(pair.tx.native_handle(), gso, false), rx(pair.rx.native_handle(), false, gro);
  Udp::endpoint closed;
  {
    Udp::socket s(pair.io, Udp::endpoint(asio::ip::make_address(ip), 0));
    closed = s.local_endpoint();
  }
  const Bytes probe(100, 1);
  ASSERT_EQ(tx.send(probe, closed), probe.size());
  pollfd p{pair.tx.native_handle(), 0, 0};  // errors are reported without asking
  auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(util::testing::kHangGuard);
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(guard.count())), 1);
  ASSERT_TRUE(p.revents & POLLERR);

  const auto want = datagram_run(1200, 3, 500, 7);
  Bytes run;
  for (const auto& d : want) run.insert(run.end(), d.begin(), d.end());
  ASSERT_EQ(tx.send(run, pair.rx.local_endpoint(), 1200), run.size());
  std::vector<Bytes> got;
  std::vector<Udp::endpoint> from;
  ASSERT_TRUE(receive_datagrams(rx, pair.rx.native_handle(), want.size(), got, from));
  EXPECT_EQ(got, want);

  auto report = tx.next_send_error();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->to, closed);
  EXPECT_EQ(report->error, ECONNREFUSED);
  EXPECT_FALSE(tx.next_send_error());
}

TEST(UdpIo, ReceiveOnAnEmptySocketGivesFalse) {
  DatagramPair pair("127.0.0.1");
  UdpIo rx(pair.rx.native_handle(), true, true);
  EXPECT_FALSE(rx.receive([](BytesView, const Udp::endpoint&) { ADD_FAILURE() << "no datagram was sent"; }));
}

}  // namespace
}  // namespace kb::p2p::quic
