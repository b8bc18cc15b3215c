// Connections to devices over TCP, and the stable choice of a local port.
#include <fmt/format.h>
#include "internal/devproxy/devproxy.hpp"

#include "internal/devproxy/stream.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::devproxy {
namespace {

class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket s) : s_(std::move(s)) {}
  Executor get_executor() override { return s_.get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void write_some(ConstBuffers b, IoHandler h) override { s_.async_write_some(b, std::move(h)); }
  void close_write() override {
    ErrorCode ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() override {
    ErrorCode ec;
    s_.close(ec);
  }

 private:
  tcp::socket s_;
};

}  // namespace

ConnPtr tcp_conn(tcp::socket s) { return std::make_unique<TcpConn>(std::move(s)); }

DialFunc tcp_dial(std::string ip, std::uint16_t port) {
  return [ip = std::move(ip), port](util::Cancel* c) -> Task<Result<ConnPtr>> {
    ErrorCode aec;
    const auto addr = asio::ip::make_address(ip, aec);
    if (aec) co_return fail(Error::from_code("dial tcp " + ip, aec));
    tcp::socket s(co_await asio::this_coro::executor);
    util::OnCancel stop(c, [&s] {
      ErrorCode ignored;
      s.cancel(ignored);
    });
    if (c && c->cancelled()) co_return fail(util::Cancel::error());
    auto [ec] = co_await s.async_connect(tcp::endpoint(addr, port), use_tuple);
    if (ec) co_return fail(Error::from_code("dial tcp " + tcp::endpoint(addr, port).address().to_string(), ec));
    ErrorCode ignored;
    s.set_option(tcp::no_delay(true), ignored);
    co_return tcp_conn(std::move(s));
  };
}

Task<Result<ConnPtr>> dial_within(const DialFunc& dial, Clock::duration limit) {
  auto cancel = std::make_shared<util::Cancel>();
  asio::steady_timer guard(co_await asio::this_coro::executor, limit);
  guard.async_wait([cancel](ErrorCode ec) {
    if (!ec) cancel->cancel();
  });
  auto dialled = co_await dial(cancel.get());
  guard.cancel();
  co_return dialled;
}

void accept_each(std::shared_ptr<void> owner, std::mutex& mu, const bool& closed, tcp::acceptor& acceptor, Executor ex,
                 std::function<void(tcp::socket)> take) {
  std::lock_guard lk(mu);
  if (closed) return;
  // The strand is made before `ex` moves into the handler.
  auto strand = asio::make_strand(ex);
  acceptor.async_accept(strand, [owner = std::move(owner), &mu, &closed, &acceptor, ex = std::move(ex),
                                 take = std::move(take)](ErrorCode ec, tcp::socket s) mutable {
    {
      std::lock_guard lk(mu);
      // A socket accepted after the close goes away unserved.
      if (closed || ec == asio::error::operation_aborted) return;
      if (!ec) {
        // Answers go out as a head and then body pieces: without this, Nagle's rule holds
        // each piece back until the browser's delayed acknowledgement.
        ErrorCode ignored;
        s.set_option(tcp::no_delay(true), ignored);
        take(std::move(s));
      }
    }
    accept_each(std::move(owner), mu, closed, acceptor, std::move(ex), std::move(take));
  });
}

Result<tcp::acceptor> listen_stable(Executor ex, std::string_view key, int base) {
  const std::uint32_t h = detail::fnv1a32(key) % 1000;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  auto try_port = [&](int port) -> Result<tcp::acceptor> {
    tcp::acceptor a(ex);
    ErrorCode ec;
    const tcp::endpoint at(loopback, static_cast<std::uint16_t>(port));
    a.open(at.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::from_code(fmt::format("listen tcp 127.0.0.1:{}", port), ec));
    return a;
  };
  for (std::uint32_t i = 0; i < 12; ++i) {
    auto a = try_port(base + static_cast<int>((h + 37 * i) % 1000));
    if (a) return a;
  }
  return try_port(0);
}

}  // namespace kb::devproxy
