#include "internal/node/wire/deadline_io.hpp"

namespace kb::node {

Task<Result<void>> IdleWriter::write(p2p::BytesView data) {
  s_.set_write_deadline(Clock::now() + d_);
  co_return co_await w_.write(data);
}

Task<Result<std::size_t>> DeadlineReader::read_some(std::span<std::uint8_t> buf) {
  s_.set_read_deadline(Clock::now() + d_);
  co_return co_await r_.read_some(buf);
}

}  // namespace kb::node
