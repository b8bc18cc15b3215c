// Reading and writing with an idle deadline: each operation first moves the stream's
// deadline to now plus the idle time, so a transfer fails only when it stalls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/node/wire/bufreader.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::node {

// Writes to `w` after moving the write deadline of `s` (usually the same stream).
class IdleWriter {
 public:
  IdleWriter(p2p::Stream& w, p2p::MuxedStream& s, Clock::duration d) : w_(w), s_(s), d_(d) {}
  IdleWriter(p2p::MuxedStream& s, Clock::duration d) : IdleWriter(s, s, d) {}

  Task<Result<void>> write(p2p::BytesView data);

 private:
  p2p::Stream& w_;
  p2p::MuxedStream& s_;
  Clock::duration d_;
};

// Reads from `r` (a BufReader over `s`, say) after moving the read deadline of `s`.
class DeadlineReader final : public Reader {
 public:
  DeadlineReader(Reader& r, p2p::MuxedStream& s, Clock::duration d) : r_(r), s_(s), d_(d) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;

 private:
  Reader& r_;
  p2p::MuxedStream& s_;
  Clock::duration d_;
};

}  // namespace kb::node
