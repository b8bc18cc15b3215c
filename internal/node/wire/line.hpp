// Lines of the line protocols (pair, msg, file).
#pragma once

#include <cstddef>
#include <string>

#include "internal/node/wire/bufreader.hpp"

namespace kb::node {

extern const Error ErrLineTooLong;  // "line too long"

// The next line without its "\n" (a "\r" before it stays). More than `limit` bytes
// before the line break fail with ErrLineTooLong. A stream that fails, or ends before
// the line's first byte, gives the error "read error" with the stream's error as its
// cause (p2p::ErrEof, p2p::ErrReset, ...). A stream that ends after at least one byte
// gives those bytes as the line.
Task<Result<std::string>> read_line(BufReader& r, std::size_t limit);

}  // namespace kb::node
