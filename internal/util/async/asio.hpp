// Asio as the project uses it: coroutines with error codes as values.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>

#include "internal/util/error.hpp"

namespace kb {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// Completion token for awaited operations that yields (error_code, results...) as a tuple.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace kb
