#include "internal/p2p/ping/ping.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace kb::p2p {

Task<Result<std::chrono::nanoseconds>> ping_once(Stream& s) {
  std::array<uint8_t, kPingSize> out{}, echo{};
  if (RAND_bytes(out.data(), out.size()) != 1) co_return fail("ping: no random bytes");
  auto start = Clock::now();
  if (auto w = co_await s.write(out); !w) co_return std::unexpected(w.error());
  if (auto r = co_await read_exact(s, echo); !r) co_return std::unexpected(r.error());
  auto rtt = Clock::now() - start;
  if (!std::ranges::equal(out, echo)) co_return fail("ping: echo does not match");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

Task<void> serve_ping(Stream& s) {
  std::array<uint8_t, kPingSize> buf{};
  for (;;) {
    auto r = co_await read_exact(s, buf);
    if (!r) break;
    auto w = co_await s.write(buf);
    if (!w) break;
  }
  co_await s.close();
}

}  // namespace kb::p2p
