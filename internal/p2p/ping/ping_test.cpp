#include "internal/p2p/ping/ping.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "internal/p2p/testing/memory_pipe.hpp"

namespace kb::p2p {
namespace {

class Ping : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<Stream> client, server;
  void SetUp() override { std::tie(client, server) = memory_pipe(io.get_executor()); }

  void spawn(Task<void> t) { asio::co_spawn(io, std::move(t), asio::detached); }
  // Runs until every task is done or waits for data that will never come (the pipe is
  // in memory: nothing arrives once no handler is ready); tests then see what finished.
  void run() {
    io.poll();
    io.restart();
  }
};

TEST_F(Ping, RoundsAgainstTheEchoServer) {
  bool served = false;
  spawn([](Stream& s, bool& served) -> Task<void> {
    co_await serve_ping(s);
    served = true;
  }(*server, served));
  std::vector<Result<std::chrono::nanoseconds>> rtts;
  Result<size_t> after_close = 0;
  spawn([](Stream& s, auto& rtts, auto& after_close) -> Task<void> {
    for (int i = 0; i < 3; ++i) rtts.push_back(co_await ping_once(s));
    co_await s.close_write();
    uint8_t b = 0;
    after_close = co_await s.read_some(std::span(&b, 1));
  }(*client, rtts, after_close));
  run();

  ASSERT_EQ(rtts.size(), 3u);
  for (const auto& r : rtts) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GE(r->count(), 0);
  }
  EXPECT_TRUE(served) << "the server stops once the client half-closes";
  ASSERT_FALSE(after_close);
  EXPECT_TRUE(after_close.error().is(ErrEof)) << "the server closes its side";
}

TEST_F(Ping, PayloadsAre32FreshRandomBytesAndEchoesMayArriveInPieces) {
  std::vector<Bytes> seen;
  spawn([](Stream& s, auto& seen) -> Task<void> {
    std::array<uint8_t, kPingSize> block{};
    for (;;) {  // record each block and echo it in two pieces, letting the client run between
      if (!co_await read_exact(s, block)) break;
      seen.emplace_back(block.begin(), block.end());
      if (!co_await s.write(std::span(block).first(16))) break;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (!co_await s.write(std::span(block).subspan(16))) break;
    }
  }(*server, seen));
  spawn([](Stream& s) -> Task<void> {
    EXPECT_TRUE(co_await ping_once(s));
    EXPECT_TRUE(co_await ping_once(s));
    co_await s.close_write();
  }(*client));
  run();
  ASSERT_EQ(seen.size(), 2u) << "each round writes exactly one 32-byte block";
  EXPECT_NE(seen[0], seen[1]);
}

TEST_F(Ping, BadEchoes) {
  enum class Reply { Altered, Closed, Reset };
  for (auto reply : {Reply::Altered, Reply::Closed, Reply::Reset}) {
    SetUp();
    spawn([](Stream& s, Reply reply) -> Task<void> {
      std::array<uint8_t, kPingSize> buf{};
      EXPECT_TRUE(co_await read_exact(s, buf));
      switch (reply) {
        case Reply::Altered:
          buf[31] ^= 1;
          co_await s.write(buf);
          break;
        case Reply::Closed:
          co_await s.write(std::span(buf).first(16));
          co_await s.close_write();
          break;
        case Reply::Reset:
          s.reset();
          break;
      }
    }(*server, reply));
    Result<std::chrono::nanoseconds> r = std::chrono::nanoseconds{0};
    spawn([](Stream& s, auto& r) -> Task<void> { r = co_await ping_once(s); }(*client, r));
    run();
    EXPECT_FALSE(r) << static_cast<int>(reply);
  }
}

TEST_F(Ping, ServerEndsOnResetAndOnPartialBlock) {
  for (bool reset : {true, false}) {
    SetUp();
    bool served = false;
    spawn([](Stream& s, bool& served) -> Task<void> {
      co_await serve_ping(s);
      served = true;
    }(*server, served));
    spawn([](Stream& s, bool reset) -> Task<void> {
      std::array<uint8_t, 10> part{};
      co_await s.write(part);
      if (reset) {
        s.reset();
      } else {
        co_await s.close_write();
      }
    }(*client, reset));
    run();
    EXPECT_TRUE(served) << (reset ? "reset" : "partial block");
  }
}

}  // namespace
}  // namespace kb::p2p
