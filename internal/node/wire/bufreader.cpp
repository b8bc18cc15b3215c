#include "internal/node/wire/bufreader.hpp"

#include <algorithm>
#include <cstring>

namespace kb::node {

const Error ErrUnexpectedEof = Error::sentinel("unexpected EOF");

BufReader::BufReader(p2p::Stream& s, std::size_t size, std::uint64_t limit)
    : s_(s), buf_(std::max<std::size_t>(size, 1)), remaining_(limit) {}

Task<Result<std::size_t>> BufReader::read_source(std::span<std::uint8_t> buf) {
  if (remaining_ == 0) co_return fail(p2p::ErrEof);
  if (buf.size() > remaining_) buf = buf.first(static_cast<std::size_t>(remaining_));
  auto n = co_await s_.read_some(buf);
  if (n) remaining_ -= *n;
  co_return n;
}

Task<Result<std::span<const std::uint8_t>>> BufReader::peek() {
  if (start_ == end_) {
    start_ = end_ = 0;
    auto n = co_await read_source(buf_);
    if (!n) co_return fail(n.error());
    end_ = *n;
  }
  co_return std::span<const std::uint8_t>(buf_.data() + start_, end_ - start_);
}

void BufReader::consume(std::size_t n) { start_ += std::min(n, buffered()); }

Task<Result<std::size_t>> BufReader::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return 0;
  // A large read with nothing buffered goes straight to the stream.
  if (start_ == end_ && buf.size() >= buf_.size()) co_return co_await read_source(buf);
  auto got = co_await peek();
  if (!got) co_return fail(got.error());
  const std::size_t n = std::min(buf.size(), got->size());
  std::memcpy(buf.data(), got->data(), n);
  consume(n);
  co_return n;
}

Task<Result<std::uint8_t>> BufReader::read_byte() {
  auto got = co_await peek();
  if (!got) co_return fail(got.error());
  const std::uint8_t b = got->front();
  consume(1);
  co_return b;
}

Task<Result<void>> BufReader::read_full(std::span<std::uint8_t> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = co_await read_some(buf.subspan(have));
    if (!n) {
      if (have > 0 && n.error().is(p2p::ErrEof)) co_return fail(ErrUnexpectedEof);
      co_return fail(n.error());
    }
    have += *n;
  }
  co_return Result<void>{};
}

}  // namespace kb::node
