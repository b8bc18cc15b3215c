// Varint-length-prefixed messages on a stream, as the relay and hole-punching protocols
// frame their protobufs.
#pragma once

#include <cstddef>

#include "internal/p2p/stream.hpp"

namespace kb::p2p {

// Reads one message of at most `max` bytes (prefix excluded). The prefix is read a byte
// at a time so nothing past the message leaves the stream: the stream may carry other
// data afterwards (a relayed connection).
Task<Result<Bytes>> read_delimited(Stream& s, size_t max);
// Writes the prefix and the message in one write.
Task<Result<void>> write_delimited(Stream& s, BytesView msg);

}  // namespace kb::p2p
