#include "internal/node/wire/line.hpp"

#include <algorithm>

namespace kb::node {

const Error ErrLineTooLong = Error::sentinel("line too long");

Task<Result<std::string>> read_line(BufReader& r, std::size_t limit) {
  std::string line;
  for (;;) {
    auto chunk = co_await r.peek();
    if (!chunk) {
      if (!line.empty() && chunk.error().is(p2p::ErrEof)) co_return line;
      co_return fail(Error::wrap("read error", chunk.error()));
    }
    const auto nl = std::find(chunk->begin(), chunk->end(), std::uint8_t('\n'));
    const auto take = static_cast<std::size_t>(nl - chunk->begin());
    if (take > limit - line.size()) co_return fail(ErrLineTooLong);
    line.append(reinterpret_cast<const char*>(chunk->data()), take);
    if (nl != chunk->end()) {
      r.consume(take + 1);
      co_return line;
    }
    r.consume(take);
  }
}

}  // namespace kb::node
