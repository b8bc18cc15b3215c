#include "internal/node/wire/line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "internal/node/testing/test_support.hpp"
#include "internal/p2p/testing/memory_pipe.hpp"

namespace kb::node {
namespace {

using testing::bytes;
using testing::run;

TEST(ReadLine, Table) {
  const std::string limit_bytes(16, 'x');
  const struct {
    std::string wire;  // then the writer half-closes
    std::size_t limit;
    std::uint64_t stream_limit;  // what the reader may take of the stream
    std::string line;            // expected line (when no error)
    const Error* error;          // expected error identity (ErrLineTooLong) or cause of "read error"
    std::string left;            // what the reader still gives afterwards
  } rows[] = {
      {"hello\nworld", 16, BufReader::kNoLimit, "hello", nullptr, "world"},
      {limit_bytes + "\n", 16, BufReader::kNoLimit, limit_bytes, nullptr, ""},
      {limit_bytes + "y\n", 16, BufReader::kNoLimit, "", &ErrLineTooLong, ""},
      {limit_bytes + "y", 16, BufReader::kNoLimit, "", &ErrLineTooLong, ""},
      {"dos line\r\n", 16, BufReader::kNoLimit, "dos line\r", nullptr, ""},
      {"no break", 16, BufReader::kNoLimit, "no break", nullptr, ""},
      {"\n", 16, BufReader::kNoLimit, "", nullptr, ""},
      {"", 16, BufReader::kNoLimit, "", &p2p::ErrEof, ""},
      // A reader given only part of the stream ends where its share ends.
      {"PAIR code name\n", 400, 9, "PAIR code", nullptr, ""},
  };
  for (const auto& row : rows) {
    run([&]() -> Task<void> {
      auto [a, b] = p2p::memory_pipe(co_await asio::this_coro::executor);
      co_await a->write(bytes(row.wire));
      co_await a->close_write();
      BufReader r(*b, 4, row.stream_limit);  // a small buffer makes lines span several reads
      auto got = co_await read_line(r, row.limit);
      if (!row.error) {
        EXPECT_TRUE(got) << row.wire << ": " << got.error().message();
        if (got) {
          EXPECT_EQ(*got, row.line);
        }
        std::string left;
        std::uint8_t buf[64];
        for (auto n = co_await r.read_some(buf); n; n = co_await r.read_some(buf)) left.append(buf, buf + *n);
        EXPECT_EQ(left, row.left) << "bytes after the line stay in the reader";
      } else if (row.error == &ErrLineTooLong) {
        EXPECT_TRUE(!got && got.error().is(ErrLineTooLong)) << row.wire;
        if (!got) {
          EXPECT_EQ(got.error().message(), "line too long");
        }
      } else {
        EXPECT_FALSE(got);
        if (got) co_return;
        EXPECT_EQ(got.error().message(), "read error");
        EXPECT_TRUE(got.error().is(*row.error));
      }
    });
  }
}

// Gives its chunks in order, then fails every read with `end`.
class ScriptedStream final : public p2p::Stream {
 public:
  ScriptedStream(std::vector<std::string> chunks, Error end) : chunks_(std::move(chunks)), end_(std::move(end)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (next_ == chunks_.size()) co_return fail(end_);
    const std::string& c = chunks_[next_++];
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    co_return n;
  }
  Task<Result<void>> write(p2p::BytesView) override { co_return Result<void>{}; }
  Task<Result<void>> close_write() override { co_return Result<void>{}; }
  Task<void> close() override { co_return; }
  void reset() override {}

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  Error end_;
};

TEST(ReadLine, FailureAfterSomeBytesKeepsItsCause) {
  for (const Error* cause : {&p2p::ErrReset, &p2p::ErrTimeout}) {
    run([&]() -> Task<void> {
      ScriptedStream s({"par", "tial"}, *cause);
      BufReader r(s);
      auto got = co_await read_line(r, 100);
      EXPECT_FALSE(got) << "a failed stream is no end of a line";
      if (got) co_return;
      EXPECT_EQ(got.error().message(), "read error");
      EXPECT_TRUE(got.error().is(*cause));
      EXPECT_FALSE(got.error().is(p2p::ErrEof));
    });
  }
}

}  // namespace
}  // namespace kb::node
