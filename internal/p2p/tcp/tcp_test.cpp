#include "internal/p2p/tcp/tcp.hpp"
#include "internal/util/testing/prerequisite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kb::p2p {
namespace {

using asio::ip::tcp;
using ::testing::HasSubstr;
using StreamResult = Result<std::shared_ptr<TcpStream>>;

constexpr std::string_view kPeer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

Multiaddr addr(std::string_view text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text << ": " << m.error().message();
  return m ? *m : Multiaddr();
}

uint16_t port_of(const Multiaddr& m) {
  for (const auto& c : m.components()) {
    if (c.code == ma::TCP) return uint16_t(c.value.at(0) << 8 | c.value.at(1));
  }
  ADD_FAILURE() << "no tcp port in " << m.to_string();
  return 0;
}

// "{}" in `pattern` becomes the port.
std::string with_port(std::string pattern, uint16_t port) {
  pattern.replace(pattern.find("{}"), 2, std::to_string(port));
  return pattern;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TcpDialOptions timeout_of(std::chrono::milliseconds t) {
  TcpDialOptions o;
  o.timeout = t;
  return o;
}

bool no_delay(TcpStream& s) {
  tcp::no_delay opt;
  s.socket().get_option(opt);
  return opt.value();
}

class Tcp : public ::testing::Test {
 protected:
  asio::io_context io;

  Executor strand() { return asio::make_strand(io); }

  void spawn(Task<void> t) {
    asio::co_spawn(io, std::move(t), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void run() {
    io.run();
    io.restart();
  }

  std::unique_ptr<TcpListener> listen(std::string_view text) {
    auto l = TcpListener::listen(io.get_executor(), addr(text));
    EXPECT_TRUE(l) << text << ": " << l.error().message();
    return l ? std::move(*l) : nullptr;
  }

  static Task<void> accept_into(TcpListener& l, Executor ex, std::optional<StreamResult>& out) {
    out = co_await l.accept(ex);
  }
  static Task<void> dial_into(Executor ex, Multiaddr to, TcpDialOptions opts, std::optional<StreamResult>& out) {
    out = co_await tcp_dial(ex, to, opts);
  }

  StreamResult dial(const Multiaddr& to, TcpDialOptions opts = {}) {
    std::optional<StreamResult> d;
    spawn(dial_into(strand(), to, opts, d));
    run();
    return std::move(*d);
  }

  // A dial to `to` and the accept on `l` that takes it.
  std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>> connect(TcpListener& l, const Multiaddr& to,
                                                                            TcpDialOptions opts = {}) {
    std::optional<StreamResult> d, a;
    spawn(accept_into(l, strand(), a));
    spawn(dial_into(strand(), to, opts, d));
    run();
    EXPECT_TRUE(d && *d) << to.to_string() << ": " << (d && !*d ? d->error().message() : "");
    EXPECT_TRUE(a && *a) << (a && !*a ? a->error().message() : "");
    if (!d || !*d || !a || !*a) return {};
    return {**d, **a};
  }

  static Task<void> read_n(Stream& s, size_t n, Result<Bytes>& out) {
    Bytes b(n);
    auto r = co_await read_exact(s, b);
    if (r)
      out = std::move(b);
    else
      out = fail(r.error());
  }
  Result<Bytes> read(Stream& s, size_t n) {
    Result<Bytes> out = fail("not run");
    spawn(read_n(s, n, out));
    run();
    return out;
  }
  Result<void> write(Stream& s, std::string_view text) {
    Result<void> out = fail("not run");
    spawn([](Stream& s, Bytes b, Result<void>& out) -> Task<void> { out = co_await s.write(b); }(s, text_bytes(text),
                                                                                                 out));
    run();
    return out;
  }
  Result<void> close_write(Stream& s) {
    Result<void> out = fail("not run");
    spawn([](Stream& s, Result<void>& out) -> Task<void> { out = co_await s.close_write(); }(s, out));
    run();
    return out;
  }
};

bool ipv6_loopback_missing(const Error& e) { return e.code() == std::errc::address_not_available; }

TEST_F(Tcp, DialAndAcceptCarryBytesBothWays) {
  struct Case {
    const char* name;
    const char* listen_on;
    const char* dial;  // "{}" is the listening port
  };
  const Case cases[] = {
      {"ip4", "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/{}"},
      {"ip6", "/ip6/::1/tcp/0", "/ip6/::1/tcp/{}"},
      {"dns4 name", "/ip4/127.0.0.1/tcp/0", "/dns4/localhost/tcp/{}"},
      {"dns name", "/ip4/127.0.0.1/tcp/0", "/dns/localhost/tcp/{}"},
      {"trailing peer id", "/ip4/127.0.0.1/tcp/0",
       "/ip4/127.0.0.1/tcp/{}/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = TcpListener::listen(io.get_executor(), addr(c.listen_on));
    if (!l && ipv6_loopback_missing(l.error())) {
      util::testing::case_prerequisite_missing("no IPv6 loopback here");
      continue;
    }
    ASSERT_TRUE(l) << l.error().message();
    auto& listener = **l;
    uint16_t port = port_of(listener.local_addr());
    ASSERT_NE(port, 0) << "the real port, not 0";
    std::string real = c.listen_on;
    real.replace(real.size() - 1, 1, std::to_string(port));  // the trailing "/0"
    EXPECT_EQ(listener.local_addr(), addr(real));

    auto [dialed, accepted] = connect(listener, addr(with_port(c.dial, port)));
    ASSERT_TRUE(dialed && accepted);
    EXPECT_EQ(dialed->remote_addr(), listener.local_addr());
    EXPECT_EQ(accepted->remote_addr(), dialed->local_addr());
    EXPECT_EQ(accepted->local_addr(), listener.local_addr());
    EXPECT_TRUE(no_delay(*dialed));
    EXPECT_TRUE(no_delay(*accepted));

    ASSERT_TRUE(write(*dialed, "ping"));
    EXPECT_EQ(read(*accepted, 4), text_bytes("ping"));
    ASSERT_TRUE(write(*accepted, "pong"));
    EXPECT_EQ(read(*dialed, 4), text_bytes("pong"));
  }
}

TEST_F(Tcp, ListenFailsOnATakenPort) {
  struct Case {
    const char* name;
    bool holder_reuses_port;  // the holder is one of our listeners (SO_REUSEPORT)
    const char *holder, *second;
  };
  const Case cases[] = {
      {"plain socket holds it", false, "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/{}"},
      {"our listener holds it", true, "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/{}"},
      {"wildcard over a held address", true, "/ip4/127.0.0.1/tcp/0", "/ip4/0.0.0.0/tcp/{}"},
      {"ip6 held by our listener", true, "/ip6/::1/tcp/0", "/ip6/::1/tcp/{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TcpListener> ours;
    std::optional<tcp::acceptor> plain;
    uint16_t port = 0;
    if (c.holder_reuses_port) {
      auto l = TcpListener::listen(io.get_executor(), addr(c.holder));
      if (!l && ipv6_loopback_missing(l.error())) {
        util::testing::case_prerequisite_missing("no IPv6 loopback here");
        continue;
      }
      ASSERT_TRUE(l) << l.error().message();
      ours = std::move(*l);
      port = port_of(ours->local_addr());
    } else {
      plain.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = plain->local_endpoint().port();
    }
    auto second = TcpListener::listen(io.get_executor(), addr(with_port(c.second, port)));
    ASSERT_FALSE(second) << "port " << port << " was taken";
    EXPECT_TRUE(second.error().code() == std::errc::address_in_use) << second.error().message();
    EXPECT_THAT(second.error().message(), HasSubstr("listen tcp"));
  }
}

TEST_F(Tcp, IPv4AndIPv6WildcardsShareAPort) {
  auto v4 = listen("/ip4/0.0.0.0/tcp/0");
  ASSERT_TRUE(v4);
  uint16_t port = port_of(v4->local_addr());
  auto v6 = TcpListener::listen(io.get_executor(), addr(with_port("/ip6/::/tcp/{}", port)));
  if (!v6 && ipv6_loopback_missing(v6.error())) KB_SKIP_OR_FAIL("no IPv6 here");
  ASSERT_TRUE(v6) << "the IPv6 socket is IPv6 only: " << v6.error().message();
  EXPECT_EQ((*v6)->local_addr(), addr(with_port("/ip6/::/tcp/{}", port)));

  auto [d6, a6] = connect(**v6, addr(with_port("/ip6/::1/tcp/{}", port)));
  ASSERT_TRUE(a6);
  EXPECT_EQ(a6->remote_addr(), d6->local_addr());
  auto [d4, a4] = connect(*v4, addr(with_port("/ip4/127.0.0.1/tcp/{}", port)));
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->remote_addr(), d4->local_addr());
}

TEST_F(Tcp, AddressForms) {
  struct Case {
    std::string text;
    bool dial, listen;
  };
  const std::string peer(kPeer);
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", true, true},
      {"/ip6/::1/tcp/4001", true, true},
      {"/dns/example.com/tcp/4001", true, false},
      {"/dns4/example.com/tcp/4001", true, false},
      {"/dns6/example.com/tcp/4001", true, false},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + peer, true, false},
      {"/dns4/example.com/tcp/4001/p2p/" + peer, true, false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false, false},
      {"/ip4/127.0.0.1/tcp/4001/ws", false, false},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + peer + "/p2p-circuit", false, false},
      {"/dnsaddr/example.com/tcp/4001", false, false},
      {"/ip4/127.0.0.1", false, false},
      {"/p2p/" + peer, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = addr(c.text);
    EXPECT_EQ(tcp_can_dial(m), c.dial);
    if (!c.listen) {
      EXPECT_FALSE(TcpListener::listen(io.get_executor(), m));
    }
  }
}

TEST_F(Tcp, DialErrorsCarryTheirCause) {
  uint16_t closed_port;
  {
    auto l = listen("/ip4/127.0.0.1/tcp/0");
    ASSERT_TRUE(l);
    closed_port = port_of(l->local_addr());
  }
  auto to = addr(with_port("/ip4/127.0.0.1/tcp/{}", closed_port));
  auto refused = dial(to);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().code() == std::errc::connection_refused) << refused.error().message();
  EXPECT_THAT(refused.error().message(), HasSubstr("dial tcp " + to.to_string()));

  // Names are resolved for the right family only: an IPv4-only listener is no answer to dns6.
  auto l = listen("/ip4/127.0.0.1/tcp/0");
  auto v6only =
      dial(addr(with_port("/dns6/localhost/tcp/{}", port_of(l->local_addr()))), timeout_of(std::chrono::seconds(10)));
  EXPECT_FALSE(v6only);

  auto unsupported = dial(addr("/ip4/127.0.0.1/udp/1/quic-v1"));
  ASSERT_FALSE(unsupported);
  EXPECT_THAT(unsupported.error().message(), HasSubstr("unsupported address"));
}

TEST_F(Tcp, DialTimesOutAgainstAFullBacklog) {
  // A listener that never accepts, with room for one queued connection: later SYNs go
  // unanswered, so only the deadline ends the dial.
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  auto to = addr(with_port("/ip4/127.0.0.1/tcp/{}", full.local_endpoint().port()));
  std::vector<std::shared_ptr<TcpStream>> queued;
  std::optional<Error> timed_out;
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto d = dial(to, timeout_of(std::chrono::milliseconds(200)));
    if (d)
      queued.push_back(*d);
    else
      timed_out = d.error();
  }
  ASSERT_TRUE(timed_out) << "every dial was queued";
  EXPECT_TRUE(timed_out->is(ErrTimeout)) << timed_out->message();
  EXPECT_THAT(timed_out->message(), HasSubstr("i/o timeout"));
}

TEST_F(Tcp, ReusePortDialLeavesFromTheListeningPort) {
  auto ours = listen("/ip4/127.0.0.1/tcp/0");
  auto remote = listen("/ip4/127.0.0.1/tcp/0");
  ASSERT_TRUE(ours && remote);
  uint16_t port = port_of(ours->local_addr());
  TcpDialOptions from_port;
  from_port.reuse_port = port;
  auto [dialed, accepted] = connect(*remote, remote->local_addr(), from_port);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(port_of(dialed->local_addr()), port);
  EXPECT_EQ(port_of(accepted->remote_addr()), port);

  // The listener still takes connections on its port.
  auto [d2, a2] = connect(*ours, ours->local_addr());
  EXPECT_TRUE(a2);
}

TEST_F(Tcp, HalfCloseIsSeenAsEndOfStream) {
  auto l = listen("/ip4/127.0.0.1/tcp/0");
  auto [dialed, accepted] = connect(*l, l->local_addr());
  ASSERT_TRUE(accepted);

  ASSERT_TRUE(write(*dialed, "last"));
  ASSERT_TRUE(close_write(*dialed));
  EXPECT_EQ(read(*accepted, 4), text_bytes("last"));
  auto end = read(*accepted, 1);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrEof)) << end.error().message();
  auto after = write(*dialed, "x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrClosed));

  // The other direction still works.
  ASSERT_TRUE(write(*accepted, "reply"));
  EXPECT_EQ(read(*dialed, 5), text_bytes("reply"));
  ASSERT_TRUE(close_write(*accepted));
  auto end2 = read(*dialed, 1);
  ASSERT_FALSE(end2);
  EXPECT_TRUE(end2.error().is(ErrEof));
}

TEST_F(Tcp, ResetIsSeenByBothEnds) {
  auto l = listen("/ip4/127.0.0.1/tcp/0");
  auto [dialed, accepted] = connect(*l, l->local_addr());
  ASSERT_TRUE(accepted);

  // A read pending on the resetting side ends too.
  Result<Bytes> pending = fail("not run");
  spawn(read_n(*dialed, 1, pending));
  spawn([](TcpStream& s) -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    s.reset();
  }(*dialed));
  run();
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().is(ErrReset)) << pending.error().message();

  auto peer = read(*accepted, 1);
  ASSERT_FALSE(peer);
  EXPECT_TRUE(peer.error().is(ErrReset)) << "an RST, not a FIN: " << peer.error().message();
  auto later = write(*dialed, "x");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(ErrReset));
}

TEST_F(Tcp, CloseEndsUseOfTheStream) {
  auto l = listen("/ip4/127.0.0.1/tcp/0");
  auto [dialed, accepted] = connect(*l, l->local_addr());
  ASSERT_TRUE(accepted);
  spawn([](Stream& s) -> Task<void> { co_await s.close(); }(*dialed));
  run();
  auto peer = read(*accepted, 1);
  ASSERT_FALSE(peer);
  EXPECT_TRUE(peer.error().is(ErrEof)) << peer.error().message();
  auto own = read(*dialed, 1);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().is(ErrClosed));
}

TEST_F(Tcp, CloseEndsAPendingAccept) {
  auto l = listen("/ip4/127.0.0.1/tcp/0");
  std::optional<StreamResult> a;
  spawn(accept_into(*l, strand(), a));
  spawn([](TcpListener& l) -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    l.close();
  }(*l));
  run();
  ASSERT_TRUE(a && !*a);
  EXPECT_TRUE(a->error().is(ErrClosed)) << a->error().message();
  auto old = l->local_addr();
  l.reset();
  EXPECT_TRUE(TcpListener::listen(io.get_executor(), old)) << "the port is free again";
}

}  // namespace
}  // namespace kb::p2p
