#include <fmt/format.h>

#include "internal/p2p/tcp/detail/addr.hpp"
#include "internal/p2p/tcp/detail/continuation.hpp"
#include "internal/p2p/tcp/tcp.hpp"

namespace kb::p2p {

using detail::tcp_multiaddr;

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = tcp_multiaddr(ep);
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = tcp_multiaddr(ep);
}

Error TcpStream::io_error(std::string_view op, const boost::system::error_code& ec) const {
  switch (state_.load()) {
    case State::reset:
      return ErrReset;
    case State::closed:
      return ErrClosed;
    case State::open:
      break;
  }
  namespace err = asio::error;
  if (ec == err::eof) return ErrEof;
  if (ec == err::connection_reset || ec == err::connection_aborted || ec == err::broken_pipe) {
    return Error::wrap(fmt::format("{}: {}", op, ec.message()), ErrReset, ec);
  }
  return Error::from_code(op, ec);
}

Task<Result<size_t>> TcpStream::read_some(std::span<uint8_t> buf) {
  if (state_ != State::open) co_return fail(io_error("read", {}));
  if (buf.empty()) co_return 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), detail::use_tuple_continued);
  if (ec) co_return fail(io_error("read", ec));
  co_return n;
}

Task<Result<void>> TcpStream::write(BytesView data) {
  if (state_ != State::open) co_return fail(io_error("write", {}));
  if (write_closed_) co_return fail(ErrClosed);
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), detail::use_tuple_continued);
  if (ec) co_return fail(io_error("write", ec));
  co_return Result<void>{};
}

Task<Result<void>> TcpStream::close_write() {
  if (state_ != State::open) co_return fail(io_error("close write", {}));
  write_closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(io_error("close write", ec));
  co_return Result<void>{};
}

Task<void> TcpStream::close() {
  if (state_ != State::open) co_return;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  state_ = State::closed;
  socket_.close(ec);
}

void TcpStream::reset() {
  if (state_.exchange(State::reset) == State::reset) return;
  boost::system::error_code ec;
  // Linger zero turns the close into an RST.
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

}  // namespace kb::p2p
