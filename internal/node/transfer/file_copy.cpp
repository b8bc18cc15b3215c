#include "internal/node/transfer/file_copy.hpp"

#include <array>
#include <cerrno>
#include <vector>

#include "internal/node/transfer/disk.hpp"

namespace kb::node {

namespace {

// Two chunk buffers: one goes out while the next one is read.
using Chunks = std::array<std::vector<std::uint8_t>, 2>;

// A chunk filled from the reader: its byte count, and why reading stopped short.
struct Filled {
  std::size_t n = 0;
  std::optional<Error> error;
};

// Reads into `buf`: until it is full, or once.
Task<Filled> fill(Reader& in, std::span<std::uint8_t> buf, ChunkFill how) {
  Filled out;
  while (out.n < buf.size()) {
    if (how == ChunkFill::as_read && out.n > 0) break;
    auto got = co_await in.read_some(buf.subspan(out.n));
    if (!got) {
      out.error = got.error();
      break;
    }
    out.n += *got;
  }
  co_return out;
}

}  // namespace

Task<FileCopy> copy_into_file(Reader& in, int fd, std::int64_t want, std::size_t chunk, ChunkFill how,
                              std::function<bool()> stop, std::function<void(std::int64_t)> on_written) {
  using namespace asio::experimental::awaitable_operators;
  FileCopy out;
  if (want <= 0) co_return out;
  chunk = static_cast<std::size_t>(
      std::min<std::int64_t>(want, static_cast<std::int64_t>(std::max<std::size_t>(chunk, 1))));
  Chunks bufs;
  for (auto& b : bufs) b.resize(chunk);
  std::int64_t read = 0;
  // The next read into `slot`: at most what is left of `want`.
  const auto next_fill = [&](int slot) {
    return fill(in, std::span(bufs[slot]).first(static_cast<std::size_t>(std::min<std::int64_t>(want - read, chunk))),
                how);
  };
  // Writes the first `n` bytes of `slot` and tells the running total; the errno of a
  // failed write, else 0.
  const auto write_out = [&](int slot, std::size_t n) -> Task<int> {
    if (!write_all(fd, std::span(bufs[slot]).first(n))) co_return errno;
    out.written += static_cast<std::int64_t>(n);
    if (on_written) on_written(out.written);
    co_return 0;
  };
  // Read as they come, the next chunk is read while this one goes to the disk: a waiting
  // read takes the bytes as they arrive and frees the sender's window at once, so the
  // sender does not wait for the disk.
  const bool beside = how == ChunkFill::as_read;
  if (stop && stop()) {
    out.stopped = true;
    co_return out;
  }
  int slot = 0;
  Filled got = co_await next_fill(slot);
  for (;;) {
    read += static_cast<std::int64_t>(got.n);
    const bool more = !got.error && read < want;
    int err = 0;
    Filled next;
    if (beside && more) {
      if (stop && stop()) {
        out.stopped = true;
        co_return out;
      }
      // The read goes first: it runs until it waits on the stream, then the write runs.
      auto [r, w] = co_await (next_fill(slot ^ 1) && write_out(slot, got.n));
      next = std::move(r);
      err = w;
    } else {
      if (got.n > 0) err = co_await write_out(slot, got.n);
      if (err == 0 && more) {
        if (stop && stop()) {
          out.stopped = true;
          co_return out;
        }
        next = co_await next_fill(slot ^ 1);
      }
    }
    if (err != 0) {
      out.write_errno = err;
      co_return out;
    }
    if (got.error) {
      out.read_error = std::move(got.error);
      co_return out;
    }
    if (!more) co_return out;
    got = std::move(next);
    slot ^= 1;
  }
}

Task<StreamCopy> copy_onto_stream(Reader& src, IdleWriter& out, std::int64_t size, std::size_t chunk,
                                  std::function<bool()> stop, std::function<void(std::int64_t)> on_sent) {
  using namespace asio::experimental::awaitable_operators;
  StreamCopy res;
  if (size <= 0) co_return res;
  chunk = static_cast<std::size_t>(
      std::min<std::int64_t>(size, static_cast<std::int64_t>(std::max<std::size_t>(chunk, 1))));
  Chunks bufs;
  for (auto& b : bufs) b.resize(chunk);
  std::int64_t read = 0;
  // The next read into `slot`: at most what is left of `size`.
  const auto next_read = [&](int slot) {
    return src.read_some(
        std::span(bufs[slot]).first(static_cast<std::size_t>(std::min<std::int64_t>(size - read, chunk))));
  };
  int slot = 0;
  auto got = co_await next_read(slot);
  for (;;) {
    if (!got) {
      res.read_error = got.error();
      co_return res;
    }
    const std::size_t n = *got;
    read += static_cast<std::int64_t>(n);
    if (stop && stop()) {
      res.stopped = true;
      co_return res;
    }
    const p2p::BytesView data(bufs[slot].data(), n);
    Result<void> w;
    if (read < size) {
      auto [wr, next] = co_await (out.write(data) && next_read(slot ^ 1));
      w = std::move(wr);
      got = std::move(next);
    } else {
      w = co_await out.write(data);
    }
    if (!w) {
      res.write_error = w.error();
      co_return res;
    }
    res.sent += static_cast<std::int64_t>(n);
    if (on_sent) on_sent(res.sent);
    if (read >= size) co_return res;
    slot ^= 1;
  }
}

}  // namespace kb::node
