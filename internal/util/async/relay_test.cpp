#include "internal/util/async/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/util/async/signal.hpp"

namespace kb::util {
namespace {

constexpr std::size_t kChunk = 8;

// Runs `body` on the io_context of the calling thread until it and everything it started
// have ended.
void run_relay_on(asio::io_context& io, std::function<Task<void>()> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    EXPECT_FALSE(e);
  });
  io.run();
  EXPECT_TRUE(done);
}

Task<void> yield_a_few() {
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// A source that hands out `data` in pieces of the given sizes (cut to the buffer), then
// ends; a sink that looks at the bytes only after it was suspended, so a chunk that the
// reader refilled too early shows as wrong bytes.
struct Ends {
  std::vector<std::uint8_t> data;
  std::vector<std::size_t> pieces;
  std::size_t at = 0, piece = 0;
  std::vector<std::uint8_t> got;
  std::size_t most_ahead = 0;  // bytes read and not yet written, at most

  RelayRead read() {
    return [this](std::span<std::uint8_t> buf) -> Task<Result<std::size_t>> {
      co_await yield_a_few();
      if (at == data.size()) co_return fail("end");
      std::size_t n = std::min({buf.size(), data.size() - at, pieces[piece++ % pieces.size()]});
      std::memcpy(buf.data(), data.data() + at, n);
      at += n;
      most_ahead = std::max(most_ahead, at - got.size());
      co_return n;
    };
  }
  RelayWrite write() {
    return [this](std::span<const std::uint8_t> bytes) -> Task<Result<void>> {
      co_await yield_a_few();
      co_await yield_a_few();
      got.insert(got.end(), bytes.begin(), bytes.end());
      co_return Result<void>{};
    };
  }
};

TEST(Relay, EveryByteInOrderAndAllWrittenBeforeItReturns) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, {kChunk}},
      {"less than a chunk", 5, {kChunk}},
      {"whole chunks", 4 * kChunk, {kChunk}},
      {"pieces across chunk edges", 1000, {1, kChunk - 1, 3, kChunk, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Ends e;
    e.data = numbered(c.bytes);
    e.pieces = c.pieces;
    bool all_written_at_return = false;
    run_relay_on(io, [&]() -> Task<void> {
      co_await relay(e.read(), e.write(), kChunk);
      all_written_at_return = e.got.size() == c.bytes;
    });
    EXPECT_TRUE(all_written_at_return);
    EXPECT_EQ(e.got, e.data);
    // Two chunks at most between reading and writing.
    EXPECT_LE(e.most_ahead, 2 * kChunk);
  }
}

TEST(Relay, ChunksGrowWhileReadsFillThemUpToTheLimit) {
  asio::io_context io;
  constexpr std::size_t kMost = 64 * 1024;
  std::vector<std::size_t> asked;
  std::size_t left = 1 << 20;
  RelayRead read = [&](std::span<std::uint8_t> buf) -> Task<Result<std::size_t>> {
    asked.push_back(buf.size());
    if (left == 0) co_return fail("end");
    const std::size_t n = std::min(left, buf.size());
    left -= n;
    co_return n;
  };
  RelayWrite write = [](std::span<const std::uint8_t>) -> Task<Result<void>> { co_return Result<void>{}; };
  run_relay_on(io, [&]() -> Task<void> { co_await relay(std::move(read), std::move(write), kMost); });
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(asked[0], 16u * 1024);
  EXPECT_EQ(asked[1], 32u * 1024);
  EXPECT_EQ(asked[2], kMost);
  EXPECT_EQ(*std::max_element(asked.begin(), asked.end()), kMost);
}

TEST(Relay, FailedWriteEndsItWhileAReadWaits) {
  asio::io_context io;
  Signal more(io.get_executor());
  int reads = 0, writes = 0;
  RelayRead read = [&](std::span<std::uint8_t> buf) -> Task<Result<std::size_t>> {
    if (reads++ > 0) co_await more.wait();  // the second read waits for the test
    buf[0] = 1;
    co_return 1;
  };
  RelayWrite write = [&](std::span<const std::uint8_t>) -> Task<Result<void>> {
    ++writes;
    co_return fail("device gone");
  };
  bool returned = false;
  run_relay_on(io, [&]() -> Task<void> {
    co_await relay(std::move(read), std::move(write), kChunk);
    returned = true;
    EXPECT_EQ(reads, 2);  // the second read is still pending
    more.set();           // it ends now, and its bytes are not written
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace kb::util
