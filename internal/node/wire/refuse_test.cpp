#include "internal/node/wire/refuse.hpp"

#include <gtest/gtest.h>

#include "internal/node/testing/test_support.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/node/wire/line.hpp"
#include "internal/p2p/testing/memory_pipe.hpp"

namespace kb::node {
namespace {

using namespace std::chrono_literals;
using testing::DeadlineStream;
using testing::run;

// The deadline was set to "now plus d" at some moment between before and after.
void expect_deadline(Clock::time_point t, Clock::time_point before, Clock::time_point after, Clock::duration d) {
  EXPECT_GE(t, before + d);
  EXPECT_LE(t, after + d);
}

// The refused peer reads the answer, then the end of the stream; what it sends
// afterwards is drained, and the stream closes only once it ends.
TEST(Refuse, AnswerHalfCloseDrainClose) {
  const struct {
    bool framed;
    std::string_view answer;
  } rows[] = {{true, R"({"ok":false,"err":"not_paired","msg":"not paired"})"}, {false, "FERNHOLD_ERR: not paired"}};
  for (const auto& row : rows) {
    asio::io_context ioc;
    std::shared_ptr<DeadlineStream> refused;
    std::shared_ptr<p2p::Stream> peer;  // outlives the drain, as a remote peer would
    const std::string upload(100000, 'u');
    run(ioc, [&]() -> Task<void> {
      auto [home, far] = p2p::memory_pipe(co_await asio::this_coro::executor);
      peer = far;
      refused = std::make_shared<DeadlineStream>(home);
      const auto before = Clock::now();
      if (row.framed)
        co_await reject_frame(refused, "not_paired", "not paired");
      else
        co_await reject_stream(refused, "FERNHOLD_ERR: not paired");
      const auto after = Clock::now();
      EXPECT_TRUE(refused->write_closed);
      EXPECT_FALSE(refused->closed) << "the drain runs in the background";
      EXPECT_EQ(refused->write_deadlines.size(), 1u);
      if (!refused->write_deadlines.empty()) expect_deadline(refused->write_deadlines[0], before, after, 5s);

      BufReader r(*peer);
      if (row.framed) {
        auto f = co_await read_frame(r);
        EXPECT_TRUE(f && util::dump_compact(*f) == row.answer);
      } else {
        auto line = co_await read_line(r, 100);
        EXPECT_TRUE(line && *line == row.answer);
      }
      std::uint8_t b;
      auto end = co_await r.read_some({&b, 1});
      EXPECT_TRUE(!end && end.error().is(p2p::ErrEof));

      EXPECT_TRUE(co_await peer->write(testing::bytes(upload)));
      co_await peer->close_write();
    });
    // run() returns once the drain has read everything and closed the stream.
    EXPECT_TRUE(refused->closed);
    EXPECT_EQ(refused->bytes_read, upload.size());
  }
}

TEST(Refuse, DrainHasADeadlineAndReadsBeforeClosing) {
  asio::io_context ioc;
  std::shared_ptr<DeadlineStream> refused;
  std::shared_ptr<p2p::Stream> peer;
  Clock::time_point before, after;
  run(ioc, [&]() -> Task<void> {
    auto [home, far] = p2p::memory_pipe(co_await asio::this_coro::executor);
    peer = far;
    refused = std::make_shared<DeadlineStream>(home);
    before = Clock::now();
    co_await reject_stream(refused, "FILE_ERR: forbidden");
    co_await peer->write(testing::bytes("file bytes already on the way"));
    co_await peer->close_write();
    after = Clock::now();
  });
  EXPECT_TRUE(refused->closed);
  EXPECT_EQ(refused->bytes_read, std::string_view("file bytes already on the way").size());
  ASSERT_FALSE(refused->read_deadlines.empty());
  for (auto t : refused->read_deadlines) expect_deadline(t, before, after, 5s);
}

// An endless sender: the drain stops after 64 MiB and closes.
class EndlessStream final : public p2p::MuxedStream {
 public:
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    total += buf.size();
    co_return buf.size();
  }
  Task<Result<void>> write(p2p::BytesView) override { co_return Result<void>{}; }
  Task<Result<void>> close_write() override { co_return Result<void>{}; }
  Task<void> close() override {
    closed = true;
    co_return;
  }
  void reset() override {}
  void set_read_deadline(Clock::time_point) override {}
  void set_write_deadline(Clock::time_point) override {}

  std::uint64_t total = 0;
  bool closed = false;
};

TEST(Refuse, DrainStopsAt64MiB) {
  auto s = std::make_shared<EndlessStream>();
  run([&]() -> Task<void> { co_await reject_frame(s, "busy", ""); });
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(s->total, 67108864u);
}

TEST(Refuse, FailedAnswerStillCloses) {
  asio::io_context ioc;
  std::shared_ptr<DeadlineStream> refused;
  run(ioc, [&]() -> Task<void> {
    auto [home, peer] = p2p::memory_pipe(co_await asio::this_coro::executor);
    refused = std::make_shared<DeadlineStream>(home);
    peer->reset();
    co_await reject_frame(refused, "rate_limited", "rate limited");
  });
  EXPECT_TRUE(refused->closed);
}

TEST(SendErr, WritesOneFrameUnderAWriteDeadline) {
  run([]() -> Task<void> {
    auto [home, peer] = p2p::memory_pipe(co_await asio::this_coro::executor);
    DeadlineStream s(home);
    const auto before = Clock::now();
    co_await send_err(s, "busy", "");
    const auto after = Clock::now();
    EXPECT_EQ(s.write_deadlines.size(), 1u);
    if (!s.write_deadlines.empty()) expect_deadline(s.write_deadlines[0], before, after, 5s);
    EXPECT_FALSE(s.write_closed);
    BufReader r(*peer);
    auto f = co_await read_frame(r);
    EXPECT_TRUE(f && util::dump_compact(*f) == R"({"ok":false,"err":"busy"})");
  });
}

}  // namespace
}  // namespace kb::node
