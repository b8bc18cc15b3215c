// The attack's own counts: whatever the target ends is counted as ended, even when the
// target ended it before the attacker saw the connection open.
#include "internal/p2p/testing/admission_attack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "internal/util/testing/waiter.hpp"

namespace kb::p2p::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

struct ResetCase {
  const char* name;
  size_t half_open, idle;
  // Reset once the attacker has sent its first bytes, rather than as soon as it is taken.
  bool after_first_bytes;
  std::function<size_t(const AdmissionAttack&)> ended, now;
};

// One attacker against a bare listener that takes its connection and resets it. The test
// thread runs the attacker's io_context one handler at a time and resets between two of
// them, so the reset can come before the attacker's reactor has seen the connect done.
void reset_and_count(const ResetCase& c) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.non_blocking(true);
  const PeerId nobody = PeerId::from_public_key(PrivateKey::generate().public_key());
  auto attack = AdmissionAttack::start(io.get_executor(), {.target = listener.local_endpoint(),
                                                           .target_peer = nobody,
                                                           .half_open = c.half_open,
                                                           .idle = c.idle,
                                                           .reopen_after = 1h});
  auto step = [&io] { return io.run_one_for(util::testing::kHangGuard) == 1; };
  auto finish = [&] {
    attack->stop();
    io.run_for(util::testing::kHangGuard);
  };

  tcp::socket taken(io);
  boost::system::error_code ec = asio::error::would_block;
  while (ec == asio::error::would_block) {
    ASSERT_TRUE(step()) << "the attacker never connected";
    listener.accept(taken, ec);
  }
  ASSERT_FALSE(ec) << ec.message();
  if (c.after_first_bytes) {
    taken.non_blocking(true);
    std::array<uint8_t, 64> buf{};
    for (size_t n = 0; n == 0;) {
      ASSERT_TRUE(step()) << "the attacker sent nothing";
      n = taken.read_some(asio::buffer(buf), ec);
      ASSERT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
    }
  }
  taken.set_option(asio::socket_base::linger(true, 0));
  taken.close();

  while (c.ended(*attack) == 0) {
    if (!step()) {
      finish();
      FAIL() << "the reset was never counted";
    }
  }
  EXPECT_EQ(c.ended(*attack), 1u);
  EXPECT_EQ(c.now(*attack), 0u);
  finish();
}

TEST(AdmissionAttackCounts, ConnectionsTheTargetResetsCountAsEnded) {
  const auto half_open_ended = [](const AdmissionAttack& a) { return a.half_open_ended(); };
  const auto half_open_now = [](const AdmissionAttack& a) { return a.half_open_now(); };
  const auto idle_ended = [](const AdmissionAttack& a) { return a.idle_ended(); };
  const auto idle_now = [](const AdmissionAttack& a) { return a.idle_now(); };
  const ResetCase cases[] = {
      {"a half-open socket reset before its connect was seen", 1, 0, false, half_open_ended, half_open_now},
      {"an idle connection reset before its connect was seen", 0, 1, false, idle_ended, idle_now},
      {"an idle connection reset in its handshake", 0, 1, true, idle_ended, idle_now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_and_count(c);
  }
}

}  // namespace
}  // namespace kb::p2p::testing
