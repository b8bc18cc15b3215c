#include "internal/p2p/stream.hpp"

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

}  // namespace kb::p2p
