// Small pieces every benchmark uses: running a task to its end from the main thread, and
// a port the kernel has just handed out.
#pragma once

#include <future>
#include <utility>

#include "internal/util/asio.hpp"

namespace kb::bench {

// Runs `task` on a strand of `ioc` (whose threads must be running) and waits for its
// result; the strand is what the product's own callers give their coroutines.
template <class T>
T run(asio::io_context& ioc, Task<T> task) {
  return asio::co_spawn(asio::make_strand(ioc), std::move(task), asio::use_future).get();
}

// A TCP port that was free a moment ago.
inline int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return a.local_endpoint().port();
}

}  // namespace kb::bench
