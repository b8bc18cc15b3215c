// Helpers for the tests of this folder: running coroutines to completion.
#pragma once

#include <exception>
#include <functional>

#include "internal/util/asio.hpp"

namespace kb::p2p::noise::testing {

// Starts `f` on `io`; an exception escaping it is rethrown from io.run().
inline void spawn(asio::io_context& io, std::function<Task<void>()> f) {
  asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace kb::p2p::noise::testing
