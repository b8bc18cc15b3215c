// Two connected in-memory streams: what one end writes the other reads. For tests.
#pragma once

#include <memory>
#include <utility>

#include "internal/p2p/stream.hpp"

namespace kb::p2p {

// `capacity` bounds the bytes in flight in each direction (writers wait beyond it).
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> memory_pipe(Executor ex, size_t capacity = 1 << 20);

}  // namespace kb::p2p
