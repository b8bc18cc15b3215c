#include "internal/p2p/stream.hpp"

#include <fmt/format.h>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

const Error ErrEof = Error::sentinel("EOF");
const Error ErrReset = Error::sentinel("stream reset");
const Error ErrTimeout = Error::sentinel("i/o timeout");
const Error ErrClosed = Error::sentinel("stream closed");
const Error ErrPeerIdMismatch = Error::sentinel("host identity mismatch");

Task<Result<void>> read_exact(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<Bytes>> read_delimited(Stream& s, size_t max_size) {
  constexpr size_t kMaxVarint = 9;
  Bytes prefix;
  for (;;) {
    uint8_t b = 0;
    auto r = co_await read_exact(s, std::span(&b, 1));
    if (!r) co_return std::unexpected(r.error());
    prefix.push_back(b);
    if ((b & 0x80) == 0) break;
    if (prefix.size() == kMaxVarint) co_return fail("bad length prefix");
  }
  BytesView in(prefix);
  auto len = varint_decode(in);
  if (!len) co_return fail(Error::wrap("bad length prefix: " + len.error().message(), len.error()));
  if (*len > max_size) co_return fail(fmt::format("message too large ({} bytes)", *len));
  Bytes body(*len);
  if (auto r = co_await read_exact(s, body); !r) co_return std::unexpected(r.error());
  co_return body;
}

Task<Result<void>> write_delimited(Stream& s, BytesView body) {
  Bytes frame = varint_encode(body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  co_return co_await s.write(frame);
}

}  // namespace kb::p2p
