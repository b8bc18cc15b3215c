#include "internal/node/transfer/file_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/node/testing/script_stream.hpp"
#include "internal/node/testing/temp_dir.hpp"
#include "internal/node/testing/test_support.hpp"

namespace kb::node {
namespace {

using testing::bytes;
using testing::file_bytes;
using testing::run;
using testing::ScriptStream;
using FileCopyTest = testing::TempDir;

// Every byte differs from its neighbours, so a chunk out of place shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// Serves `script` like ScriptStream, then fails with `end` instead of ending.
class FailingReader final : public Reader {
 public:
  FailingReader(p2p::BytesView script, std::size_t piece, Error end) : s_(script, piece), end_(std::move(end)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto n = co_await s_.read_some(buf);
    if (!n && n.error().is(p2p::ErrEof)) co_return fail(end_);
    co_return n;
  }
  std::size_t consumed() const { return s_.consumed(); }

 private:
  ScriptStream s_;
  Error end_;
};

int open_new(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

TEST_F(FileCopyTest, IntoFileKeepsEveryByteInOrder) {
  const std::string data = pattern(1000);
  struct Case {
    ChunkFill fill;
    std::size_t available, piece, chunk;
    std::int64_t want;
    std::int64_t written;  // also the bytes taken from the reader
    bool eof;              // the reader ended before `want`
    std::size_t writes;    // how often the running total was told
  };
  constexpr auto whole = ChunkFill::whole;
  constexpr auto as_read = ChunkFill::as_read;
  const Case cases[] = {
      {whole, 1000, 1000, 256, 1000, 1000, false, 4},   // chunks of the copy and reads of the stream both split
      {whole, 1000, 13, 64, 1000, 1000, false, 16},     // many short reads fill each chunk
      {whole, 1000, 1000, 4096, 1000, 1000, false, 1},  // one chunk larger than the file
      {whole, 1000, 7, 100, 640, 640, false, 7},        // stops at `want`, reading nothing past it
      {whole, 1000, 64, 128, 5000, 1000, true, 8},      // the stream ends short
      {whole, 0, 1, 128, 0, 0, false, 0},               // nothing wanted, nothing read
      {as_read, 1000, 13, 64, 1000, 1000, false, 77},   // every read goes to the disk at once
      {as_read, 1000, 300, 128, 1000, 1000, false, 8},  // a read never exceeds the chunk
      {as_read, 100, 40, 128, 500, 100, true, 3},       // the stream ends short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.fill == whole ? "whole" : "as read") << " piece " << c.piece << " chunk "
                                      << c.chunk << " want " << c.want);
    const auto path = dir / "out";
    const int fd = open_new(path);
    ASSERT_GE(fd, 0);
    ScriptStream in(bytes(std::string_view(data).substr(0, c.available)), c.piece);
    BufReader reader(in, 1);  // every read goes straight to the stream
    std::vector<std::int64_t> totals;
    FileCopy got;
    run([&]() -> Task<void> {
      got = co_await copy_into_file(reader, fd, c.want, c.chunk, c.fill, {},
                                    [&](std::int64_t n) { totals.push_back(n); });
    });
    ::close(fd);
    EXPECT_EQ(got.written, c.written);
    EXPECT_EQ(got.write_errno, 0);
    EXPECT_EQ(in.consumed(), static_cast<std::size_t>(c.written));
    EXPECT_EQ(got.read_error.has_value(), c.eof);
    if (c.eof) EXPECT_TRUE(got.read_error->is(p2p::ErrEof));
    EXPECT_EQ(file_bytes(path), data.substr(0, static_cast<std::size_t>(c.written)));
    ASSERT_EQ(totals.size(), c.writes);
    if (!totals.empty()) EXPECT_EQ(totals.back(), c.written);
    for (std::size_t i = 1; i < totals.size(); ++i) EXPECT_LT(totals[i - 1], totals[i]);
  }
}

TEST_F(FileCopyTest, IntoFileAfterAReadFailureKeepsWhatCame) {
  const std::string data = pattern(300);
  const int fd = open_new(dir / "out");
  ASSERT_GE(fd, 0);
  FailingReader in(bytes(data), 50, p2p::ErrReset);
  FileCopy got;
  run([&]() -> Task<void> { got = co_await copy_into_file(in, fd, 1000, 128, ChunkFill::whole); });
  ::close(fd);
  EXPECT_EQ(got.written, 300) << "the part chunk before the failure is written too";
  ASSERT_TRUE(got.read_error);
  EXPECT_TRUE(got.read_error->is(p2p::ErrReset));
  EXPECT_EQ(file_bytes(dir / "out"), data);
}

TEST_F(FileCopyTest, IntoFileStopsAtTheFirstFailedWrite) {
  const std::string data = pattern(1000);
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "a disk that is always full: /dev/full";
  ScriptStream in(bytes(data), 1000);
  BufReader reader(in, 1);
  std::vector<std::int64_t> totals;
  FileCopy got;
  run([&]() -> Task<void> {
    got = co_await copy_into_file(reader, fd, 1000, 100, ChunkFill::whole, {},
                                  [&](std::int64_t n) { totals.push_back(n); });
  });
  ::close(fd);
  EXPECT_EQ(got.write_errno, ENOSPC);
  EXPECT_EQ(got.written, 0);
  EXPECT_TRUE(totals.empty());
  EXPECT_EQ(in.consumed(), 100u) << "nothing is read after the failed write";
}

TEST_F(FileCopyTest, IntoFileAsksStopBeforeEachChunk) {
  const std::string data = pattern(1000);
  struct Case {
    int stop_at;  // the question answered yes, counted from 1
    std::int64_t written;
  };
  for (const auto& c : {Case{1, 0}, Case{2, 100}, Case{4, 300}}) {
    const int fd = open_new(dir / "out");
    ASSERT_GE(fd, 0);
    ScriptStream in(bytes(data), 1000);
    BufReader reader(in, 1);
    int asked = 0;
    FileCopy got;
    run([&]() -> Task<void> {
      got = co_await copy_into_file(reader, fd, 1000, 100, ChunkFill::whole, [&] { return ++asked >= c.stop_at; });
    });
    ::close(fd);
    EXPECT_TRUE(got.stopped);
    EXPECT_EQ(got.written, c.written) << "stop at " << c.stop_at;
    EXPECT_EQ(in.consumed(), static_cast<std::size_t>(c.written));
    EXPECT_EQ(file_bytes(dir / "out"), data.substr(0, static_cast<std::size_t>(c.written)));
  }
}

// Serves `pieces` reads of up to `piece` bytes, then ends; `second_read` is set when the
// second read begins.
class PieceReader final : public Reader {
 public:
  PieceReader(std::size_t piece, int pieces) : piece_(piece), pieces_(pieces) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (++reads_ == 2) second_read.set_value();
    if (served_ == pieces_) co_return fail(p2p::ErrEof);
    const std::size_t n = std::min(buf.size(), piece_);
    std::fill_n(buf.begin(), n, std::uint8_t{'x'});
    ++served_;
    co_return n;
  }
  std::promise<void> second_read;

 private:
  std::size_t piece_;
  int pieces_, reads_ = 0, served_ = 0;
};

TEST(FileCopyInto, ReadsTheNextChunkWhileTheDiskWrites) {
  // A pipe stands in for a slow disk: a chunk larger than the pipe holds is written only
  // as the test drains it, which the test does once the second read has begun.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  constexpr std::size_t kChunk = 64 * 1024;
  PieceReader in(kChunk, 2);
  auto second_read = in.second_read.get_future();
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, copy_into_file(in, fds[1], 2 * kChunk, kChunk, ChunkFill::as_read), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  // Hang guard: without the overlap the second read waits for the drain below.
  EXPECT_EQ(second_read.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the second chunk was read only after the first one was written";
  std::size_t drained = 0;
  std::vector<char> buf(kChunk);
  while (drained < 2 * kChunk) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  for (auto& t : threads) t.join();
  const FileCopy got = done.get();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(drained, 2 * kChunk);
  EXPECT_EQ(got.written, static_cast<std::int64_t>(2 * kChunk));
  EXPECT_EQ(got.write_errno, 0);
  EXPECT_FALSE(got.read_error);
}

TEST(FileCopyOnto, StreamGetsExactlyTheSize) {
  const std::string data = pattern(1000);
  struct Case {
    std::size_t available, piece, chunk;
    std::int64_t size;
    std::int64_t sent;
    bool short_source;
  };
  const Case cases[] = {
      {1000, 1000, 256, 1000, 1000, false},
      {1000, 9, 64, 1000, 1000, false},    // short reads of the source
      {1000, 1000, 100, 450, 450, false},  // the source holds more than the size
      {300, 64, 128, 1000, 300, true},     // the source ends early
      {0, 1, 128, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "piece " << c.piece << " chunk " << c.chunk << " size " << c.size);
    ScriptStream src(bytes(std::string_view(data).substr(0, c.available)), c.piece);
    BufReader reader(src, 1);
    ScriptStream sink(bytes(""), 1);
    IdleWriter out(sink, std::chrono::seconds(10));
    std::vector<std::int64_t> totals;
    StreamCopy got;
    run([&]() -> Task<void> {
      got = co_await copy_onto_stream(reader, out, c.size, c.chunk, {}, [&](std::int64_t n) { totals.push_back(n); });
    });
    EXPECT_EQ(got.sent, c.sent);
    EXPECT_FALSE(got.write_error);
    EXPECT_EQ(got.read_error.has_value(), c.short_source);
    if (c.short_source) EXPECT_TRUE(got.read_error->is(p2p::ErrEof));
    EXPECT_EQ(sink.written(), data.substr(0, static_cast<std::size_t>(c.sent)));
    EXPECT_LE(src.consumed(), static_cast<std::size_t>(std::max<std::int64_t>(c.size, 0)));
    if (!totals.empty()) EXPECT_EQ(totals.back(), c.sent);
  }
}

TEST(FileCopyOnto, FailuresEndTheCopy) {
  const std::string data = pattern(1000);
  {
    // A failed write counts, even with the next chunk read beside it.
    ScriptStream src(bytes(data), 1000);
    BufReader reader(src, 1);
    ScriptStream sink(bytes(""), 1);
    sink.reset();
    IdleWriter out(sink, std::chrono::seconds(10));
    StreamCopy got;
    run([&]() -> Task<void> { got = co_await copy_onto_stream(reader, out, 1000, 100); });
    ASSERT_TRUE(got.write_error);
    EXPECT_TRUE(got.write_error->is(p2p::ErrReset));
    EXPECT_EQ(got.sent, 0);
    EXPECT_LE(src.consumed(), 200u);
  }
  {
    // What was read before the source failed went out; the failure is the source's.
    const std::string head = data.substr(0, 250);
    FailingReader src(bytes(head), 1000, p2p::ErrTimeout);
    ScriptStream sink(bytes(""), 1);
    IdleWriter out(sink, std::chrono::seconds(10));
    StreamCopy got;
    run([&]() -> Task<void> { got = co_await copy_onto_stream(src, out, 1000, 100); });
    ASSERT_TRUE(got.read_error);
    EXPECT_TRUE(got.read_error->is(p2p::ErrTimeout));
    EXPECT_EQ(got.sent, 250);
    EXPECT_EQ(sink.written(), head);
  }
  {
    // Stop is asked before each write.
    ScriptStream src(bytes(data), 1000);
    BufReader reader(src, 1);
    ScriptStream sink(bytes(""), 1);
    IdleWriter out(sink, std::chrono::seconds(10));
    int asked = 0;
    StreamCopy got;
    run([&]() -> Task<void> { got = co_await copy_onto_stream(reader, out, 1000, 100, [&] { return ++asked == 3; }); });
    EXPECT_TRUE(got.stopped);
    EXPECT_EQ(got.sent, 200);
    EXPECT_EQ(sink.written(), data.substr(0, 200));
  }
}

}  // namespace
}  // namespace kb::node
