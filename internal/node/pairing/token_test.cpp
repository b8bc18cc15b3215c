#include "internal/node/pairing/token.hpp"

#include <gtest/gtest.h>

#include "internal/node/errors.hpp"

namespace kb::node {
namespace {

using namespace std::chrono_literals;
using TimePoint = TokenState::TimePoint;

struct FakeClock {
  TimePoint t = TimePoint{} + 1000h;
  std::function<TimePoint()> fn() {
    return [this] { return t; };
  }
};

std::function<Result<p2p::Bytes>(std::size_t)> counting_random() {
  return [n = 0](std::size_t size) mutable -> Result<p2p::Bytes> {
    return p2p::Bytes(size, static_cast<std::uint8_t>(++n));
  };
}

TEST(TokenState, CodeIsLowerCaseBase32OfTwentyBytes) {
  TokenState real;
  for (int i = 0; i < 20; ++i) {
    auto s = real.start();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->code.size(), 32u);
    for (char c : s->code) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << s->code;
  }
  TokenState zeros(nullptr, [](std::size_t n) -> Result<p2p::Bytes> { return p2p::Bytes(n, 0); });
  EXPECT_EQ(zeros.start()->code, std::string(32, 'a'));
  TokenState ones(nullptr, [](std::size_t n) -> Result<p2p::Bytes> { return p2p::Bytes(n, 0xff); });
  EXPECT_EQ(ones.start()->code, std::string(32, '7'));
}

TEST(TokenState, ExpiryTable) {
  const struct {
    std::chrono::seconds at;
    bool accepted;
    std::string_view reason, next;
  } rows[] = {
      {0s, true, "", kReasonPairingOff},
      {299s, true, "", kReasonPairingOff},
      {300s, true, "", kReasonPairingOff},  // the last moment still counts
      {301s, false, kReasonCodeExpired, kReasonPairingOff},
  };
  for (const auto& row : rows) {
    FakeClock clock;
    TokenState st(clock.fn(), counting_random());
    auto s = st.start();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->expires, clock.t + 300s);
    clock.t += row.at;
    EXPECT_EQ(st.info().valid, row.at <= 300s);
    auto v = st.consume(s->code);
    EXPECT_EQ(v.accepted, row.accepted) << row.at.count();
    EXPECT_EQ(v.reason, row.reason);
    EXPECT_EQ(st.consume(s->code).reason, row.next);
    EXPECT_FALSE(st.info().valid);
  }
}

TEST(TokenState, WrongOffersCancelTheCodeAtTheTenth) {
  FakeClock clock;
  TokenState st(clock.fn(), counting_random());
  auto s = st.start();
  const std::string code = s->code;
  const std::string wrong[] = {"", "x", code.substr(0, 31), code + "a", std::string(32, 'z'), " " + code.substr(1)};
  for (int i = 1; i <= 9; ++i) {
    auto v = st.consume(wrong[i % std::size(wrong)]);
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.reason, kReasonWrongCode) << i;
  }
  EXPECT_EQ(st.consume("wrong").reason, kReasonCodeCancelled);
  EXPECT_EQ(st.consume(code).reason, kReasonPairingOff);

  // A new code starts the count again; the right code after 9 wrong ones still works.
  s = st.start();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(st.consume("nope").reason, kReasonWrongCode);
  EXPECT_TRUE(st.consume(s->code).accepted);
}

TEST(TokenState, ExtendNeverShortensAndNeedsAValidCode) {
  FakeClock clock;
  TokenState st(clock.fn(), counting_random());
  EXPECT_FALSE(st.extend(30min).valid);  // no code
  auto s = st.start();
  clock.t += 60s;  // 4 minutes left
  auto e = st.extend(30min);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.expires, clock.t + 30min);
  EXPECT_GT(e.gen, s->gen);
  auto shorter = st.extend(1min);
  EXPECT_TRUE(shorter.valid);
  EXPECT_EQ(shorter.expires, clock.t + 30min);

  clock.t += 31min;
  EXPECT_FALSE(st.extend(30min).valid);  // time over
  s = st.start();
  EXPECT_TRUE(st.consume(s->code).accepted);
  EXPECT_FALSE(st.extend(30min).valid);  // used
}

// A pairing window whose timers are kept for the test to fire.
class PairingWindowTest : public ::testing::Test {
 protected:
  PairingWindowTest()
      : window({[this] { return running; }, [this] { ++adverts_started; }, [this] { ++adverts_stopped; },
                [this](const Event& e) { events.push_back(describe(e)); },
                [this](std::chrono::system_clock::duration d, std::function<void()> fn) {
                  timers.push_back({d, std::move(fn)});
                }},
               clock.fn(), counting_random()) {}

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.key);
    return out;
  }

  FakeClock clock;
  bool running = true;
  int adverts_started = 0, adverts_stopped = 0;
  std::vector<EventLine> events;
  std::vector<std::pair<std::chrono::system_clock::duration, std::function<void()>>> timers;
  PairingWindow window;
};

TEST_F(PairingWindowTest, StartNeedsTheServerHost) {
  running = false;
  auto r = window.start_pairing();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotRunning));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(timers.empty());
  EXPECT_EQ(adverts_started, 0);
}

TEST_F(PairingWindowTest, StartAndExpire) {
  auto code = window.start_pairing();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->expires, clock.t + 300s);
  EXPECT_EQ(adverts_started, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "info");
  EXPECT_EQ(events[0].key, "ev.pairon");
  EXPECT_EQ(events[0].text, "[PAIR] pairing mode on for 5 min (new one-time code)");
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, 300s);
  EXPECT_EQ(window.pairing_info().code, code->code);

  clock.t += 300s;
  timers[0].second();
  EXPECT_FALSE(window.pairing_info().valid);
  EXPECT_EQ(adverts_stopped, 1);
  EXPECT_EQ(keys(), (std::vector<std::string>{"ev.pairon", "ev.pairoff"}));
  EXPECT_EQ(events[1].text, "[PAIR] pairing mode off");
}

TEST_F(PairingWindowTest, AStaleTimerDoesNothing) {
  auto first = window.start_pairing();
  auto second = window.start_pairing();  // replaces the code and its time
  EXPECT_NE(first->code, second->code);
  EXPECT_EQ(window.token().consume(first->code).reason, kReasonWrongCode);
  timers[0].second();  // the first code's timer
  EXPECT_TRUE(window.pairing_info().valid);
  EXPECT_EQ(adverts_stopped, 0);

  // Extending by 30 minutes: the 5-minute timer of the second code no longer ends it.
  clock.t += 60s;
  auto e = window.extend_pairing(30min);
  ASSERT_TRUE(e.valid);
  ASSERT_EQ(timers.size(), 3u);
  EXPECT_EQ(timers[2].first, 30min);
  timers[1].second();
  EXPECT_TRUE(window.pairing_info().valid);
  timers[2].second();
  EXPECT_FALSE(window.pairing_info().valid);
  EXPECT_EQ(keys(), (std::vector<std::string>{"ev.pairon", "ev.pairon", "ev.pairoff"}));
}

TEST_F(PairingWindowTest, AUsedCodeEndsWithoutPairOff) {
  auto code = window.start_pairing();
  EXPECT_TRUE(window.token().consume(code->code).accepted);
  timers[0].second();  // the generation did not change: end_pairing runs, finds no code
  EXPECT_EQ(adverts_stopped, 1);
  EXPECT_EQ(keys(), std::vector<std::string>{"ev.pairon"});

  window.end_pairing();  // nothing set: silent, the advertisement is stopped anyway
  EXPECT_EQ(adverts_stopped, 2);
  EXPECT_EQ(keys(), std::vector<std::string>{"ev.pairon"});
  EXPECT_FALSE(window.extend_pairing(30min).valid);
}

TEST_F(PairingWindowTest, RandomFailureChangesNothing) {
  PairingWindow failing({[] { return true; }, nullptr, nullptr, nullptr, nullptr}, clock.fn(),
                        [](std::size_t) -> Result<p2p::Bytes> { return fail("no entropy"); });
  auto r = failing.start_pairing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no entropy");
  EXPECT_FALSE(failing.pairing_info().valid);
}

}  // namespace
}  // namespace kb::node
