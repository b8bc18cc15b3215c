// Copying one direction of a connection with the next read running while the last chunk
// is written, so source and sink work at once instead of taking turns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "internal/util/async/asio.hpp"

namespace kb::util {

// Reads 1 to buf.size() bytes; an error (or 0 bytes) ends the source.
using RelayRead = std::function<Task<Result<std::size_t>>(std::span<std::uint8_t> buf)>;
// Writes all of the bytes or fails.
using RelayWrite = std::function<Task<Result<void>>(std::span<const std::uint8_t> bytes)>;

// Copies from `read` to `write` through two chunks until the source ends or a write
// fails. Chunks start small and double, up to `most` bytes, while reads fill them. Bytes
// go out in the order they came in, and the call returns only after the last write has
// finished, so a half-close that follows it comes after the last byte. A failed write
// ends the call at once, even while a read is pending: that read keeps what `read`
// captured until the caller closes its source. Run it on a strand.
Task<void> relay(RelayRead read, RelayWrite write, std::size_t most);

// One read of an Asio stream for `relay`: the bytes, or its error (the end included).
template <class Stream>
Task<Result<std::size_t>> read_into(Stream& s, std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  if (n > 0) co_return n;  // an error that came with bytes comes again on the next read
  co_return fail(Error::from_code("read", ec ? ec : boost::system::error_code(asio::error::eof)));
}

// All of `bytes` written to an Asio stream for `relay`.
template <class Stream>
Task<Result<void>> write_from(Stream& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return fail(Error::from_code("write", ec));
  co_return Result<void>{};
}

}  // namespace kb::util
