#include <fmt/format.h>

#include "internal/p2p/tcp/detail/addr.hpp"
#include "internal/p2p/tcp/tcp.hpp"

namespace kb::p2p {

using namespace detail;
using asio::ip::tcp;

struct TcpListener::State {
  explicit State(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};
};

namespace {

// SO_REUSEPORT lets any socket of this user that also has it share the port. A bind
// without it first proves that nobody holds the port yet; SO_REUSEADDR on the probe only
// passes over connections in TIME_WAIT and our own dials from the port.
boost::system::error_code probe_port(Executor ex, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  tcp::socket probe(ex);
  probe.open(ep.protocol(), ec);
  if (ec) return ec;
  if (ep.address().is_v6()) {
    probe.set_option(asio::ip::v6_only(true), ec);
    if (ec) return ec;
  }
  probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  probe.bind(ep, ec);
  return ec;
}

Result<tcp::acceptor> open_acceptor(Executor ex, const tcp::endpoint& ep) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  auto step = [&](std::string_view what) { return fail(Error::from_code(what, ec)); };
  a.open(ep.protocol(), ec);
  if (ec) return step("open");
  if (ep.address().is_v6()) {
    a.set_option(asio::ip::v6_only(true), ec);
    if (ec) return step("set IPV6_V6ONLY");
  }
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return step("set SO_REUSEADDR");
  a.set_option(TcpReusePort(true), ec);
  if (ec) return step("set SO_REUSEPORT");
  a.bind(ep, ec);
  if (ec) return step("bind");
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return step("listen");
  return a;
}

}  // namespace

Result<std::unique_ptr<TcpListener>> TcpListener::listen(Executor ex, const Multiaddr& addr) {
  auto target = tcp_target(addr, false, false);
  if (!target) return fail(target.error());
  tcp::endpoint ep(target->ip, target->port);
  auto failed = [&](const Error& e) {
    return fail(Error::wrap(fmt::format("listen tcp {}: {}", addr.to_string(), e.message()), e));
  };
  if (ep.port() != 0) {
    if (auto ec = probe_port(ex, ep)) return failed(Error::from_code("bind", ec));
  }
  auto acceptor = open_acceptor(ex, ep);
  if (!acceptor) return failed(acceptor.error());
  boost::system::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) return failed(Error::from_code("local address", ec));
  auto state = std::make_shared<State>(std::move(*acceptor));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(state), tcp_multiaddr(local)));
}

TcpListener::TcpListener(std::shared_ptr<State> state, Multiaddr local)
    : state_(std::move(state)), local_(std::move(local)) {}

TcpListener::~TcpListener() {
  // Without a pending accept nobody else can touch the acceptor: close it here, so no
  // handler has to outlive us on an executor that may be going away.
  if (state_.use_count() == 1 && !state_->closed.exchange(true)) {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    return;
  }
  close();
}

Task<Result<std::shared_ptr<TcpStream>>> TcpListener::accept(Executor conn_ex) {
  auto state = state_;
  for (;;) {
    if (state->closed) co_return fail(ErrClosed);
    auto [ec, sock] = co_await state->acceptor.async_accept(conn_ex, use_tuple);
    if (state->closed) co_return fail(ErrClosed);
    // A connection the peer aborted before we took it is none of our business.
    if (ec == asio::error::connection_aborted) continue;
    if (ec) co_return fail(Error::from_code("accept", ec));
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    co_return std::make_shared<TcpStream>(std::move(sock));
  }
}

void TcpListener::close() {
  if (state_->closed.exchange(true)) return;
  asio::dispatch(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
  });
}

}  // namespace kb::p2p
