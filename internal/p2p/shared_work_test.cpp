#include "internal/p2p/shared_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kb::p2p {
namespace {

// Every piece runs exactly once, whether a helper joins or not, and all are done when
// share_work returns.
TEST(SharedWork, EveryPieceOnceAndDoneOnReturn) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  Executor strand = asio::make_strand(io.get_executor());
  auto pool = helper_pool(strand);
  ASSERT_TRUE(pool.has_value());
  EXPECT_FALSE(helper_pool(io.get_executor()).has_value());

  for (auto p : {std::optional<Executor>{}, pool}) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{200}}) {
      std::vector<std::atomic<int>> runs(count);
      std::atomic<int> helper_pieces{0};
      share_work(p, count, [&](size_t i, int worker) {
        // This thread's first piece lasts until the helper has done one: with a pool
        // there is one, and the two then run pieces at the same time.
        if (p && worker == 0 && i == 0 && count > 1) {
          while (helper_pieces.load() == 0) std::this_thread::yield();
        }
        runs[i].fetch_add(1);
        if (worker != 0) helper_pieces.fetch_add(1);
      });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
      if (!p || count < 2) {
        EXPECT_EQ(helper_pieces.load(), 0);
      } else {
        EXPECT_GT(helper_pieces.load(), 0);
      }
    }
  }
  guard.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kb::p2p
