#include "internal/p2p/delimited.hpp"

#include <fmt/format.h>

#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

Task<Result<Bytes>> read_delimited(Stream& s, size_t max) {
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
  if (*len > max) co_return fail(fmt::format("message too large ({} bytes, at most {})", *len, max));
  Bytes body(*len);
  if (auto r = co_await read_exact(s, body); !r) co_return std::unexpected(r.error());
  co_return body;
}

Task<Result<void>> write_delimited(Stream& s, BytesView msg) {
  Bytes frame = varint_encode(msg.size());
  frame.insert(frame.end(), msg.begin(), msg.end());
  co_return co_await s.write(frame);
}

}  // namespace kb::p2p
