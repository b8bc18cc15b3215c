#include <fmt/format.h>

#include "internal/p2p/tcp/detail/addr.hpp"
#include "internal/p2p/tcp/tcp.hpp"

namespace kb::p2p {

using namespace detail;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

using Endpoints = std::vector<tcp::endpoint>;
using Resolved = asio::experimental::concurrent_channel<void(boost::system::error_code, tcp::resolver::results_type)>;

// One deadline over the whole dial. Operations race the timer; the loser is cancelled.
class Dialer {
 public:
  Dialer(Executor ex, Multiaddr addr, TcpDialOptions opts) : ex_(ex), addr_(std::move(addr)), opts_(opts), timer_(ex) {
    timer_.expires_after(opts_.timeout);
  }

  Task<Result<std::shared_ptr<TcpStream>>> run() {
    auto target = tcp_target(addr_, true, true);
    if (!target) co_return fail(target.error());
    auto eps = co_await endpoints(*target);
    if (!eps) co_return fail(eps.error());
    std::optional<Error> first;
    for (const auto& ep : *eps) {
      auto s = co_await connect(ep);
      if (s || s.error().is(ErrTimeout)) co_return s;
      if (!first) first = s.error();
    }
    co_return fail(*first);
  }

 private:
  Error failed(const Error& e) const {
    return Error::wrap(fmt::format("dial tcp {}: {}", addr_.to_string(), e.message()), e);
  }
  Error failed(std::string_view what, const boost::system::error_code& ec) const {
    return failed(Error::from_code(what, ec));
  }
  Error timed_out() const { return failed(ErrTimeout); }

  Task<Result<Endpoints>> endpoints(const TcpTarget& t) {
    if (t.name.empty()) co_return Endpoints{tcp::endpoint(t.ip, t.port)};
    // The resolver cannot be cancelled mid-lookup, so its answer comes through a channel
    // that the timer can outrun.
    auto ch = std::make_shared<Resolved>(ex_, 1);
    auto resolver = std::make_shared<tcp::resolver>(ex_);
    auto done = [ch, resolver](boost::system::error_code ec, tcp::resolver::results_type r) {
      ch->try_send(ec, std::move(r));
    };
    auto port = std::to_string(t.port);
    auto flags = tcp::resolver::numeric_service;
    if (t.host_code == ma::DNS4)
      resolver->async_resolve(tcp::v4(), t.name, port, flags, done);
    else if (t.host_code == ma::DNS6)
      resolver->async_resolve(tcp::v6(), t.name, port, flags, done);
    else
      resolver->async_resolve(t.name, port, flags, done);

    auto won = co_await (ch->async_receive(use_tuple) || timer_.async_wait(use_tuple));
    if (won.index() == 1) {
      resolver->cancel();
      co_return fail(timed_out());
    }
    auto& [ec, results] = std::get<0>(won);
    if (ec) co_return fail(failed("resolve " + t.name, ec));
    Endpoints eps;
    for (const auto& r : results) eps.push_back(r.endpoint());
    if (eps.empty()) co_return fail(failed(Error("resolve " + t.name + ": no addresses")));
    co_return eps;
  }

  Result<tcp::socket> open_socket(const tcp::endpoint& ep) {
    tcp::socket s(ex_);
    boost::system::error_code ec;
    s.open(ep.protocol(), ec);
    if (ec) return fail(failed("open", ec));
    s.set_option(tcp::no_delay(true), ec);
    if (!opts_.reuse_port) return s;
    bool v6 = ep.address().is_v6();
    if (v6) {
      s.set_option(asio::ip::v6_only(true), ec);
      if (ec) return fail(failed("set IPV6_V6ONLY", ec));
    }
    s.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail(failed("set SO_REUSEADDR", ec));
    s.set_option(TcpReusePort(true), ec);
    if (ec) return fail(failed("set SO_REUSEPORT", ec));
    auto any = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
    s.bind(tcp::endpoint(any, *opts_.reuse_port), ec);
    if (ec) return fail(failed(fmt::format("bind local port {}", *opts_.reuse_port), ec));
    return s;
  }

  Task<Result<std::shared_ptr<TcpStream>>> connect(const tcp::endpoint& ep) {
    auto s = open_socket(ep);
    if (!s) co_return fail(s.error());
    auto won = co_await (s->async_connect(ep, use_tuple) || timer_.async_wait(use_tuple));
    if (won.index() == 1) co_return fail(timed_out());
    if (auto [ec] = std::get<0>(won); ec) co_return fail(failed("connect", ec));
    co_return std::make_shared<TcpStream>(std::move(*s));
  }

  Executor ex_;
  Multiaddr addr_;
  TcpDialOptions opts_;
  asio::steady_timer timer_;
};

Task<Result<std::shared_ptr<TcpStream>>> dial_on(Executor ex, Multiaddr addr, TcpDialOptions opts) {
  Dialer d(ex, std::move(addr), opts);
  co_return co_await d.run();
}

}  // namespace

Task<Result<std::shared_ptr<TcpStream>>> tcp_dial(Executor conn_ex, const Multiaddr& addr, TcpDialOptions opts) {
  // Every step runs on the connection's strand, which owns the socket from the start.
  co_return co_await asio::co_spawn(conn_ex, dial_on(conn_ex, addr, opts), asio::use_awaitable);
}

bool tcp_can_dial(const Multiaddr& addr) { return tcp_target(addr, true, true).has_value(); }

}  // namespace kb::p2p
