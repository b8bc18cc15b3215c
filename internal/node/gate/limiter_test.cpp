#include "internal/node/gate/limiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kb::node {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(WindowLimiter, FailsBlockUntilTheOldestIsMoreThanAWindowOld) {
  WindowLimiter lim(5, 60s);
  for (int i = 0; i < 5; ++i) lim.fail("peer", t0 + std::chrono::seconds(i));
  EXPECT_FALSE(lim.check("peer", t0 + 10s));
  EXPECT_FALSE(lim.check("peer", t0 + 60s)) << "a stamp exactly one window old still counts";
  EXPECT_TRUE(lim.check("peer", t0 + 60s + 1ns));
  EXPECT_TRUE(lim.check("other", t0 + 10s)) << "keys are counted apart";
}

TEST(WindowLimiter, RefusedAllowDoesNotExtendTheWait) {
  WindowLimiter lim(5, 60s);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.allow("peer", t0));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(lim.allow("peer", t0 + 30s));
  EXPECT_TRUE(lim.allow("peer", t0 + 61s));
}

TEST(WindowLimiter, FailCountsEvenWhenOverTheLimit) {
  WindowLimiter lim(1, 10s);
  lim.fail("peer", t0);
  lim.fail("peer", t0 + 9s);
  EXPECT_FALSE(lim.allow("peer", t0 + 11s)) << "the second fail still counts";
  EXPECT_TRUE(lim.allow("peer", t0 + 20s));
}

TEST(WindowLimiter, ForgetsEveryKeyPastTheKeyLimit) {
  enum class Trigger { fail_new, fail_known, check_known };
  for (Trigger trigger : {Trigger::fail_new, Trigger::fail_known, Trigger::check_known}) {
    WindowLimiter lim(5, 60s);
    for (int i = 0; i < 5; ++i) lim.fail("known", t0);
    for (std::size_t i = 0; i < WindowLimiter::kMaxKeys; ++i) lim.fail("flood-" + std::to_string(i), t0);
    ASSERT_EQ(lim.keys(), WindowLimiter::kMaxKeys + 1);
    switch (trigger) {
      case Trigger::fail_new:
        lim.fail("new", t0 + 1s);
        EXPECT_EQ(lim.keys(), 1u);
        EXPECT_TRUE(lim.check("known", t0 + 1s)) << "the known key's history was forgotten";
        break;
      case Trigger::fail_known:
        lim.fail("known", t0 + 1s);
        EXPECT_EQ(lim.keys(), 1u);
        EXPECT_FALSE(lim.check("known", t0 + 1s)) << "the current key keeps its hits";
        break;
      case Trigger::check_known:
        EXPECT_FALSE(lim.check("known", t0 + 1s)) << "check still answers from the pruned hits";
        EXPECT_EQ(lim.keys(), 0u) << "check stores nothing";
        break;
    }
  }
}

TEST(WindowLimiter, ExpiredKeysLeaveTheMap) {
  WindowLimiter lim(1, 10s);
  lim.fail("a", t0);
  EXPECT_EQ(lim.keys(), 1u);
  EXPECT_TRUE(lim.check("a", t0 + 11s));
  EXPECT_EQ(lim.keys(), 0u);
}

TEST(Semaphore, CountsSlots) {
  Semaphore file_slots(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(file_slots.try_acquire());
  EXPECT_FALSE(file_slots.try_acquire());
  file_slots.release();
  EXPECT_TRUE(file_slots.try_acquire());
  EXPECT_FALSE(file_slots.try_acquire());
}

// A script of takes and gives against four slots with a share of two; each step says
// whether a take goes through.
TEST(FileSlots, ADeviceKeepsTwoWhileAnotherWants) {
  enum Op { take, give };
  struct Step {
    Op op;
    const char* key;
    bool ok = true;  // takes only
    Clock::duration at{};
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"alone a device takes all four", {{take, "a"}, {take, "a"}, {take, "a"}, {take, "a"}, {take, "a", false}}},
      {"another holding one caps it at two", {{take, "b"}, {take, "a"}, {take, "a"}, {take, "a", false}, {take, "b"}}},
      {"the cap ends when the other gives back", {{take, "b"}, {take, "a"}, {take, "a"}, {give, "b"}, {take, "a"}}},
      {"a refused device waits, and the holder gets no third",
       {{take, "a"},
        {take, "a"},
        {take, "a"},
        {take, "a"},
        {take, "b", false},
        {give, "a"},
        {give, "a"},
        {take, "a", false},
        {take, "b"},
        {take, "b"}}},
      {"a wait ends two idle limits later",
       {{take, "a"},
        {take, "a"},
        {take, "a"},
        {take, "a"},
        {take, "b", false},
        {give, "a"},
        {take, "a", false, 120s},
        {take, "a", true, 120s + 1ns}}},
      {"a device refused while it holds two does not wait",
       {{take, "a"}, {take, "a"}, {take, "b"}, {take, "b"}, {take, "b", false}, {give, "b"}, {give, "b"}, {take, "a"}}},
      {"taking a slot ends the wait",
       {{take, "a"},
        {take, "a"},
        {take, "a"},
        {take, "a"},
        {take, "b", false},
        {give, "a"},
        {take, "b"},
        {give, "b"},
        {take, "a"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Clock::time_point now = t0;
    FileSlots slots(4, 2, 120s, [&] { return now; });
    std::size_t used = 0;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      now = t0 + step.at;
      if (step.op == give) {
        slots.release(step.key);
        --used;
        continue;
      }
      EXPECT_EQ(slots.try_acquire(step.key), step.ok) << "step " << i;
      if (step.ok) ++used;
    }
    EXPECT_EQ(slots.used(), used);
  }
}

TEST(FileSlots, CountsPerKeyAndIgnoresAStrayRelease) {
  FileSlots slots(4, 2, 120s);
  EXPECT_TRUE(slots.try_acquire("a"));
  EXPECT_TRUE(slots.try_acquire("b"));
  slots.release("c");
  slots.release("b");
  slots.release("b");
  EXPECT_EQ(slots.used(), 1u);
  EXPECT_EQ(slots.used("a"), 1u);
  EXPECT_EQ(slots.used("b"), 0u);
}

TEST(PeerSlots, CountsPerKey) {
  PeerSlots thumb_slots(8);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(thumb_slots.acquire("a"));
  EXPECT_FALSE(thumb_slots.acquire("a"));
  EXPECT_TRUE(thumb_slots.acquire("b")) << "another peer has its own slots";
  thumb_slots.release("a");
  EXPECT_TRUE(thumb_slots.acquire("a"));
  thumb_slots.release("b");
  thumb_slots.release("b");  // one release too many changes nothing
  EXPECT_EQ(thumb_slots.used("b"), 0u);
  EXPECT_EQ(thumb_slots.used("a"), 8u);
}

}  // namespace
}  // namespace kb::node
