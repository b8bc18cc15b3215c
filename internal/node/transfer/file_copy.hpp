// Moving a file's body between a stream and a file descriptor in large chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/deadline_io.hpp"

namespace kb::node {

// How a copy into a file ended.
struct FileCopy {
  std::int64_t written = 0;         // bytes now in the file from this copy
  std::optional<Error> read_error;  // why the reader gave no more (p2p::ErrEof at its end)
  int write_errno = 0;              // the failed write's errno, 0 when every write went through
  bool stopped = false;             // `stop` said so
};

// When a chunk goes to the disk: once it is full (few large writes: for a file that is
// kept only whole), or after every read (what came is in the file at once, so progress
// shows it and a resume keeps it).
enum class ChunkFill { whole, as_read };

// Copies at most `want` bytes from `in` into `fd` in chunks of up to `chunk` bytes. What
// was read before a read failed still goes to the file. `stop` (may be empty) is asked
// before each read; as read, the next chunk is read while the current one is written, and
// `stop` is asked before each write instead (a chunk read beside the write before goes
// unwritten when it says so). `on_written` (may be empty) is told the running total after
// each write.
Task<FileCopy> copy_into_file(Reader& in, int fd, std::int64_t want, std::size_t chunk, ChunkFill fill,
                              std::function<bool()> stop = {}, std::function<void(std::int64_t)> on_written = {});

// How a copy onto a stream ended.
struct StreamCopy {
  std::int64_t sent = 0;             // bytes written to the stream
  std::optional<Error> read_error;   // the source failed or ended (p2p::ErrEof) before `size`
  std::optional<Error> write_error;  // the stream refused a write
  bool stopped = false;              // `stop` said so before a write
};

// Writes exactly `size` bytes of `src` to `out` in chunks of up to `chunk` bytes, reading
// the next chunk while the current one goes out. `stop` (may be empty) is asked before
// each write; `on_sent` (may be empty) is told the running total after each write. The
// first failure ends the copy; a write that failed counts before the read beside it.
Task<StreamCopy> copy_onto_stream(Reader& src, IdleWriter& out, std::int64_t size, std::size_t chunk,
                                  std::function<bool()> stop = {}, std::function<void(std::int64_t)> on_sent = {});

// Runs a copy on `ex` and waits for it. A stream handler runs on its connection's strand,
// which also reads, deciphers, ciphers and writes all of that connection's bytes; a bulk
// copy there takes turns with that work. On the node's executor the two run side by side.
template <class Copied>
Task<Copied> run_copy(Executor ex, Task<Copied> copy) {
  co_return co_await asio::co_spawn(ex, std::move(copy), asio::use_awaitable);
}

}  // namespace kb::node
