#include "internal/p2p/yamux/flow_control.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kb::p2p::yamux {
namespace {

using namespace std::chrono_literals;

const Clock::time_point window_t0 = Clock::time_point() + 1h;
constexpr uint32_t kHalf = kInitialWindow / 2;

TEST(YamuxFlowControl, PeerMayNotSendBeyondItsCredit) {
  RecvWindow w(16 << 20, window_t0);
  EXPECT_TRUE(w.on_data(kInitialWindow - 1));
  EXPECT_TRUE(w.on_data(1));
  EXPECT_EQ(w.credit(), 0u);
  EXPECT_FALSE(w.on_data(1));
  EXPECT_TRUE(w.on_data(0));
}

TEST(YamuxFlowControl, GrantsAgainOnceHalfTheWindowIsRead) {
  RecvWindow w(16 << 20, window_t0);
  ASSERT_TRUE(w.on_data(kInitialWindow));
  EXPECT_EQ(w.on_consumed(kHalf - 1, window_t0 + 1s, std::nullopt), 0u);
  EXPECT_EQ(w.on_consumed(1, window_t0 + 1s, std::nullopt), kHalf);
  EXPECT_EQ(w.credit(), kHalf);
  EXPECT_EQ(w.window(), kInitialWindow);
  // What was granted may be sent again, and no more.
  EXPECT_TRUE(w.on_data(kHalf));
  EXPECT_FALSE(w.on_data(1));
}

TEST(YamuxFlowControl, WindowDoublesOnlyWhileTheWindowLimits) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> rtt;
    Clock::duration elapsed;  // from the last grant to this one
    uint32_t max_window;
    uint32_t want_window;
  };
  const Case cases[] = {
      {"fast, under two round trips", 10ms, 15ms, 16 << 20, 2 * kInitialWindow},
      {"slow reader", 10ms, 25ms, 16 << 20, kInitialWindow},
      {"no round-trip time yet", std::nullopt, 1ms, 16 << 20, kInitialWindow},
      {"already at the maximum", 10ms, 1ms, kInitialWindow, kInitialWindow},
      {"maximum below the start is the start", 10ms, 1ms, 1000, kInitialWindow},
      {"growth stops at the maximum", 10ms, 1ms, kInitialWindow + 1000, kInitialWindow + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvWindow w(c.max_window, window_t0);
    ASSERT_TRUE(w.on_data(kHalf));
    uint32_t delta = w.on_consumed(kHalf, window_t0 + c.elapsed, c.rtt);
    EXPECT_EQ(w.window(), c.want_window);
    // The grant covers what was read plus the growth, so the peer may fill the new window.
    EXPECT_EQ(delta, kHalf + (c.want_window - kInitialWindow));
    EXPECT_EQ(w.credit(), c.want_window);
  }
}

TEST(YamuxFlowControl, KeepsDoublingUpToTheMaximum) {
  RecvWindow w(16 << 20, window_t0);
  auto now = window_t0;
  for (int i = 0; i < 10; ++i) {
    uint32_t half = w.window() / 2;
    ASSERT_TRUE(w.on_data(half));
    now += 1ms;
    EXPECT_GT(w.on_consumed(half, now, 10ms), 0u);
  }
  EXPECT_EQ(w.window(), 16u << 20);
}

TEST(YamuxFlowControl, SendWindow) {
  SendWindow w;
  EXPECT_EQ(w.take(100), 100u);
  EXPECT_EQ(w.take(10 << 20), kInitialWindow - 100);
  EXPECT_EQ(w.take(1), 0u);
  w.refund(5);
  EXPECT_EQ(w.credit(), 5u);
  EXPECT_TRUE(w.grow(1000));
  EXPECT_EQ(w.credit(), 1005u);
  EXPECT_FALSE(w.grow(std::numeric_limits<uint32_t>::max()));
  EXPECT_EQ(w.credit(), 1005u);
}

}  // namespace
}  // namespace kb::p2p::yamux
