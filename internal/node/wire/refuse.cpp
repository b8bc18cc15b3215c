#include "internal/node/wire/refuse.hpp"

#include <string>
#include <vector>

#include "internal/node/wire/frame.hpp"

namespace kb::node {

namespace {

// Reads and discards at most kDrainLimit bytes within kDrainTimeout, then closes.
Task<void> drain(std::shared_ptr<p2p::MuxedStream> s) {
  s->set_read_deadline(Clock::now() + kDrainTimeout);
  std::vector<std::uint8_t> buf(32 * 1024);
  for (std::uint64_t left = kDrainLimit; left > 0;) {
    const std::size_t want = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
    auto n = co_await s->read_some(std::span(buf).first(want));
    if (!n) break;
    left -= *n;
  }
  co_await s->close();
}

Task<void> finish(std::shared_ptr<p2p::MuxedStream> s) {
  (void)co_await s->close_write();
  asio::co_spawn(co_await asio::this_coro::executor, drain(std::move(s)), asio::detached);
}

}  // namespace

Task<void> send_err(p2p::MuxedStream& s, std::string_view code, std::string_view msg) {
  s.set_write_deadline(Clock::now() + kRefusalWriteTimeout);
  (void)co_await write_frame(s, err_frame(code, msg));
}

Task<void> reject_frame(std::shared_ptr<p2p::MuxedStream> s, std::string_view code, std::string_view msg) {
  co_await send_err(*s, code, msg);
  co_await finish(std::move(s));
}

Task<void> reject_stream(std::shared_ptr<p2p::MuxedStream> s, std::string_view line) {
  s->set_write_deadline(Clock::now() + kRefusalWriteTimeout);
  std::string out(line);
  out += '\n';
  (void)co_await s->write({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  co_await finish(std::move(s));
}

}  // namespace kb::node
