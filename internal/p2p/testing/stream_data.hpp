// Data the stream tests send and check: text as bytes, a repeatable byte pattern, and
// everything a stream delivers until its end.
#pragma once

#include <string>
#include <string_view>

#include "internal/p2p/stream.hpp"

namespace kb::p2p::testing {

inline BytesView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// `n` bytes that differ with `seed` and do not repeat within 2 KiB.
inline Bytes pattern(size_t n, size_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i + seed) * 31 + ((i + seed) >> 11));
  return b;
}

// Reads `s` until its end of file; the first other error fails the read.
inline Task<Result<std::string>> read_to_end(Stream& s) {
  std::string got;
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (n.error().is(ErrEof)) co_return got;
      co_return std::unexpected(n.error());
    }
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Everything `s` delivers until a read fails, and that failure.
struct Delivered {
  std::string bytes;
  Error end;
};
inline Task<Delivered> read_until_failure(Stream& s) {
  Delivered out{{}, ErrEof};
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      out.end = n.error();
      co_return out;
    }
    out.bytes.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

}  // namespace kb::p2p::testing
