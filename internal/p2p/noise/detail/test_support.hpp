// Helpers for the tests of this folder: running coroutines to completion, cipher states.
#pragma once

#include <array>
#include <exception>
#include <functional>

#include "internal/p2p/noise/detail/cipher_state.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::noise::testing {

// Starts `f` on `io`; an exception escaping it is rethrown from io.run().
inline void spawn(asio::io_context& io, std::function<Task<void>()> f) {
  asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// A cipher state keyed with 32 bytes of `fill`.
inline CipherState keyed(uint8_t fill) {
  std::array<uint8_t, kKeyLen> key;
  key.fill(fill);
  CipherState cs;
  cs.initialize_key(key);
  return cs;
}

}  // namespace kb::p2p::noise::testing
