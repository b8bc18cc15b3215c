#include "internal/node/wire/deadline_io.hpp"

#include <gtest/gtest.h>

#include "internal/node/testing/test_support.hpp"
#include "internal/p2p/testing/memory_pipe.hpp"

namespace kb::node {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::DeadlineStream;
using testing::run;

// Each operation moves the deadline forward first, so a deadline that passed before
// the operation does not fail it.
TEST(IdleIo, EveryOperationMovesItsDeadlineFirst) {
  run([]() -> Task<void> {
    auto [a, b] = p2p::memory_pipe(co_await asio::this_coro::executor);
    DeadlineStream ws(a), rs(b);
    ws.set_write_deadline(Clock::now() - 1s);
    rs.set_read_deadline(Clock::now() - 1s);
    IdleWriter w(ws, 60s);
    BufReader buffered(rs, 4);
    DeadlineReader r(buffered, rs, 60s);

    for (std::string_view chunk : {"one ", "two ", "three"}) {
      const auto before = Clock::now();
      EXPECT_TRUE(co_await w.write(bytes(chunk)));
      EXPECT_GE(ws.write_deadlines.back(), before + 60s) << "moved before the write";
    }
    co_await ws.close_write();

    std::string got;
    std::uint8_t buf[5];
    for (;;) {
      const auto before = Clock::now();
      auto n = co_await r.read_some(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is(p2p::ErrEof));
        break;
      }
      got.append(buf, buf + *n);
      EXPECT_GE(rs.read_deadline(), before + 60s);
    }
    EXPECT_EQ(got, "one two three");
    EXPECT_EQ(ws.write_deadlines.size(), 3u);
  });
}

// The deadline the writer sets is the one the stream enforces.
TEST(IdleIo, WriterDeadlineIsTheStreams) {
  run([]() -> Task<void> {
    auto [a, b] = p2p::memory_pipe(co_await asio::this_coro::executor);
    DeadlineStream ws(a);
    IdleWriter w(ws, -1s);  // an idle time already over
    auto first = co_await w.write(bytes("x"));
    EXPECT_TRUE(!first && first.error().is(p2p::ErrTimeout));
    IdleWriter fresh(ws, 60s);
    EXPECT_TRUE(co_await fresh.write(bytes("y")));
  });
}

}  // namespace
}  // namespace kb::node
