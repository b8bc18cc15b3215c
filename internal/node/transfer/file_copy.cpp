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
  FileCopy out;
  if (want <= 0) co_return out;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(
      std::min<std::int64_t>(want, static_cast<std::int64_t>(std::max<std::size_t>(chunk, 1)))));
  while (out.written < want) {
    if (stop && stop()) {
      out.stopped = true;
      co_return out;
    }
    const auto room = static_cast<std::size_t>(std::min<std::int64_t>(want - out.written, buf.size()));
    Filled got = co_await fill(in, std::span(buf).first(room), how);
    if (got.n > 0) {
      if (!write_all(fd, std::span(buf).first(got.n))) {
        out.write_errno = errno;
        co_return out;
      }
      out.written += static_cast<std::int64_t>(got.n);
      if (on_written) on_written(out.written);
    }
    if (got.error) {
      out.read_error = std::move(got.error);
      co_return out;
    }
  }
  co_return out;
}

Task<StreamCopy> copy_onto_stream(Reader& src, IdleWriter& out, std::int64_t size, std::size_t chunk,
                                  std::function<bool()> stop, std::function<void(std::int64_t)> on_sent) {
  using namespace asio::experimental::awaitable_operators;
  StreamCopy res;
  if (size <= 0) co_return res;
  chunk = static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(std::max<std::size_t>(chunk, 1))));
  Chunks bufs;
  for (auto& b : bufs) b.resize(chunk);
  std::int64_t read = 0;
  // The next read into `slot`: at most what is left of `size`.
  const auto next_read = [&](int slot) {
    return src.read_some(std::span(bufs[slot]).first(static_cast<std::size_t>(std::min<std::int64_t>(size - read, chunk))));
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
