// Two nodes on loopback: a home that shares and a visitor that calls it from its client
// host. Run inside a network namespace of its own.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/node/errors.hpp"
#include "internal/node/node.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/reach/dialer.hpp"
#include "internal/node/testing/ports.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/node/wire/reply.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/async/signal.hpp"
#include "internal/util/sys/files.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::probe;

using testing::Recorder;

class Hosts : public testing::TwoNodes {};

TEST_F(Hosts, StartAndStopSharing) {
  auto home = make("home");
  const Recorder& ev = events("home");
  EXPECT_FALSE(home->running());

  ASSERT_TRUE(home->start_host());
  EXPECT_TRUE(home->running());
  auto started = ev.with_key("ev.hoststart");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].kind, "info");
  EXPECT_TRUE(started[0].vars.empty());
  EXPECT_EQ(started[0].text, "Sharing started (core 0.4.0), Peer ID " + home->peer_id().to_base58() + ", port " +
                                 std::to_string(home->port()) + ", 0 paired device(s)");
  auto srv = home->dial_host();
  ASSERT_TRUE(srv);

  // A second start changes nothing.
  ASSERT_TRUE(home->start_host());
  EXPECT_EQ(ev.with_key("ev.hoststart").size(), 1u);
  EXPECT_EQ(*home->dial_host(), *srv) << "outbound calls use the one server host";

  home->stop_host();
  EXPECT_FALSE(home->running());
  EXPECT_TRUE((*srv)->closed());
  auto stopped = ev.with_key("ev.hoststop");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].kind, "info");
  EXPECT_EQ(stopped[0].text, "Sharing stopped");
  EXPECT_TRUE(home->share_addrs().empty());

  const std::size_t before = ev.size();
  home->stop_host();
  EXPECT_EQ(ev.size(), before) << "stopping with nothing running emits nothing";

  auto cli = home->dial_host();
  ASSERT_TRUE(cli);
  EXPECT_NE(*cli, *srv) << "after sharing a new client host makes the calls";
  EXPECT_FALSE((*cli)->closed());
}

TEST_F(Hosts, StartHostClosesTheClientHost) {
  auto home = make("home");
  auto cli = home->dial_host();
  ASSERT_TRUE(cli);
  ASSERT_TRUE(home->start_host());
  EXPECT_TRUE((*cli)->closed());
  auto srv = home->dial_host();
  ASSERT_TRUE(srv);
  EXPECT_NE(*srv, *cli);
  home->close();
  EXPECT_FALSE(home->running());
  EXPECT_TRUE((*srv)->closed());
}

TEST_F(Hosts, PortTaken) {
  asio::ip::tcp::acceptor squatter(ioc_, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  Options o;
  o.port = squatter.local_endpoint().port();
  auto home = make("home", o);
  auto cli = home->dial_host();
  ASSERT_TRUE(cli);

  auto r = home->start_host();
  ASSERT_FALSE(r);
  const std::string prefix = "start host on port " + std::to_string(o.port) + ": ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr) << "the cause stays recognisable";
  EXPECT_EQ(r.error().message(), prefix + r.error().cause()->message());
  EXPECT_FALSE(home->running());
  EXPECT_TRUE(events("home").with_key("ev.hoststart").empty());
  EXPECT_TRUE((*cli)->closed()) << "the node is left idle";
  auto next = home->dial_host();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *cli);
}

// The home answers a request it cannot serve with one error frame on each framed
// protocol, over a TCP connection from the visitor's client host.
TEST_F(Hosts, ReachHomeOverTcp) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  EXPECT_TRUE(events("home").with_key("ev.hoststart").at(0).text.ends_with(", 1 paired device(s)"));

  const struct {
    std::string_view protocol;
    const char* answer;
  } rows[] = {
      {proto::Info, R"({"ok":false,"err":"bad_request","msg":"expected {\"op\":\"info\"}"})"},
      {proto::Share, R"({"ok":false,"err":"forbidden"})"},
      {proto::Tunnel, R"({"ok":false,"err":"bad_request","msg":"expected open"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.protocol);
    auto answer = ask(*visitor, *home, row.protocol);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(util::dump_compact(*answer), row.answer);
  }
  auto cli = visitor->dial_host();
  ASSERT_TRUE(cli);
  EXPECT_FALSE(visitor->running());
  const auto conns = (*cli)->connections(home->peer_id());
  ASSERT_FALSE(conns.empty());
  EXPECT_EQ(conns[0].transport, "tcp");
  EXPECT_GT(probe(*home).paired().last_seen(visitor->peer_id().to_base58()), 0) << "the gate marks the peer as seen";
}

// The server host listens on TCP and QUIC, IPv4 and IPv6, all on the P2P port; the client
// host on free ports, in its own order.
TEST_F(Hosts, ListenSets) {
  auto home = make("home");
  ASSERT_TRUE(home->start_host());
  auto srv = home->dial_host();
  ASSERT_TRUE(srv);
  const std::string port = std::to_string(home->port());
  std::vector<std::string> got;
  for (const auto& a : (*srv)->listen_addrs()) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"/ip4/0.0.0.0/tcp/" + port, "/ip4/0.0.0.0/udp/" + port + "/quic-v1",
                                           "/ip6/::/tcp/" + port, "/ip6/::/udp/" + port + "/quic-v1"}));
  // What identify advertises: the listen addresses on the interfaces' IPs, QUIC included.
  const auto advertised = (*srv)->addrs();
  for (const char* want : {"/ip4/127.0.0.1/udp/%d/quic-v1", "/ip6/::1/udp/%d/quic-v1", "/ip4/127.0.0.1/tcp/%d"}) {
    auto a = p2p::Multiaddr::parse(util::sprintf(want, home->port()));
    EXPECT_NE(std::find(advertised.begin(), advertised.end(), *a), advertised.end()) << want;
  }

  auto visitor = make("visitor");
  auto cli = visitor->dial_host();
  ASSERT_TRUE(cli);
  const auto listen = (*cli)->listen_addrs();
  ASSERT_EQ(listen.size(), 4u);
  const std::pair<const char*, const char*> want[] = {
      {"/ip6/::/udp/", "/quic-v1"}, {"/ip6/::/tcp/", ""}, {"/ip4/0.0.0.0/udp/", "/quic-v1"}, {"/ip4/0.0.0.0/tcp/", ""}};
  for (size_t i = 0; i < listen.size(); ++i) {
    const std::string text = listen[i].to_string();
    SCOPED_TRACE(text);
    EXPECT_TRUE(text.starts_with(want[i].first));
    EXPECT_TRUE(text.ends_with(want[i].second));
    EXPECT_FALSE(text.starts_with(std::string(want[i].first) + "0/") || text == std::string(want[i].first) + "0")
        << "a real port";
  }
}

// A home whose UDP port is taken still shares over TCP and says why QUIC is missing.
TEST_F(Hosts, UdpPortTakenLeavesTcp) {
  // A number free for UDP alone may be another test's TCP port: the squatter takes one
  // that TCP could bind a moment ago.
  asio::ip::udp::socket squatter(ioc_);
  std::uint16_t held = 0;
  for (int tries = 0; tries < 100 && held == 0; ++tries) {
    const auto p = static_cast<std::uint16_t>(testing::unused_p2p_port());
    boost::system::error_code ec;
    squatter = asio::ip::udp::socket(ioc_, asio::ip::udp::v4());
    squatter.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), p), ec);
    if (!ec) held = p;
  }
  ASSERT_NE(held, 0) << "no port number free for TCP and UDP";
  Options o;
  o.port = held;
  auto visitor = make("visitor");
  auto home = make("home", o, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  auto srv = home->dial_host();
  ASSERT_TRUE(srv);
  const std::string port = std::to_string(o.port);
  for (const auto& a : (*srv)->listen_addrs()) {
    EXPECT_NE(a.to_string(), "/ip4/0.0.0.0/udp/" + port + "/quic-v1");
  }
  bool warned = false;
  for (const auto& e : events("home").with_key("")) {
    warned = warned || (e.kind == "warn" && e.text.find("/ip4/0.0.0.0/udp/" + port + "/quic-v1") != std::string::npos);
  }
  EXPECT_TRUE(warned);
  auto answer = ask(*visitor, *home, proto::Info);
  ASSERT_TRUE(answer) << answer.error().message();
}

// A visitor's client host reaches the home over QUIC alone and over TCP alone, IPv4 and
// IPv6, and the home answers over that connection.
TEST_F(Hosts, ReachHomeOverQuicAndOverTcp) {
  const struct {
    const char* name;
    std::string format;
    const char* transport;
  } rows[] = {
      {"quic4", "/ip4/127.0.0.1/udp/%d/quic-v1", "quic-v1"},
      {"quic6", "/ip6/::1/udp/%d/quic-v1", "quic-v1"},
      {"tcp4", "/ip4/127.0.0.1/tcp/%d", "tcp"},
      {"tcp6", "/ip6/::1/tcp/%d", "tcp"},
  };
  std::vector<std::shared_ptr<Node>> visitors;
  std::vector<p2p::PeerId> ids;
  for (const auto& row : rows) {
    visitors.push_back(make(row.name));
    ids.push_back(visitors.back()->peer_id());
  }
  auto home = make("home", {}, ids);
  ASSERT_TRUE(home->start_host());
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    Node& visitor = *visitors[i];
    const std::vector<p2p::Multiaddr> only{*p2p::Multiaddr::parse(util::sprintf(rows[i].format, home->port()))};
    auto answer = ask(visitor, *home, proto::Share, only);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(util::dump_compact(*answer), R"({"ok":false,"err":"forbidden"})");
    auto cli = visitor.dial_host();
    ASSERT_TRUE(cli);
    const auto conns = (*cli)->connections(home->peer_id());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].transport, rows[i].transport);
    EXPECT_EQ(conns[0].remote_addr, only[0]);
    EXPECT_GT(probe(*home).paired().last_seen(visitor.peer_id().to_base58()), 0);
  }
}

TEST_F(Hosts, UnpairedPeerIsRefused) {
  auto visitor = make("visitor");
  auto home = make("home");
  ASSERT_TRUE(home->start_host());
  for (int i = 0; i < 2; ++i) {
    auto answer = ask(*visitor, *home, proto::Share);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(util::dump_compact(*answer), R"({"ok":false,"err":"not_paired","msg":"not paired"})");
  }
  const auto denied = events("home").with_key("ev.denied");
  ASSERT_EQ(denied.size(), 1u) << "one refusal event per peer in 10 s";
  EXPECT_EQ(denied[0].kind, "warn");
  EXPECT_EQ(denied[0].vars, id_vars(visitor->peer_id()));
  const std::string head =
      "[DENY] unpaired peer " + visitor->peer_id().to_base58() + " on /fernhold/share/0.4.0 (/ip4/127.0.0.1/tcp/";
  EXPECT_TRUE(denied[0].text.starts_with(head) && denied[0].text.ends_with(")")) << denied[0].text;
  EXPECT_EQ(probe(*home).paired().count(), 0u);
}

TEST_F(Hosts, PairedPeerOverItsRateIsRefused) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  const std::string id = visitor->peer_id().to_base58();
  while (probe(*home).share_lim().allow(id)) {
  }
  for (int i = 0; i < 2; ++i) {
    auto answer = ask(*visitor, *home, proto::Tunnel);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(util::dump_compact(*answer), R"({"ok":false,"err":"rate_limited","msg":"rate limited"})");
  }
  const auto limited = events("home").with_key("ev.ratelimited");
  ASSERT_EQ(limited.size(), 1u) << "one refusal event per peer in 10 s";
  EXPECT_EQ(limited[0].kind, "warn");
  EXPECT_EQ(limited[0].vars, (Vars{{"id", short_id(id)}}));
  EXPECT_EQ(limited[0].text, "[DENY] rate limit for " + short_id(id) + " on /fernhold/tunnel/0.5.0");
  EXPECT_EQ(probe(*home).paired().last_seen(id), 0) << "a refused stream does not count as seen";
}

// A protocol the home has no handler for: the peer says it does not speak it, and open hands
// that on unchanged, so callers can tell an old home.
TEST_F(Hosts, UnservedProtocolPassesThrough) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  for (std::string_view protocol : {std::string_view("/fernhold/none/0.1.0")}) {
    SCOPED_TRACE(protocol);
    auto s = await(visitor->open(home->peer_id(), loopback(*home), std::string(protocol)));
    ASSERT_FALSE(s);
    EXPECT_TRUE(is_protocol_unsupported(s.error())) << s.error().message();
    EXPECT_FALSE(s.error().is(ErrConnectFailed));
  }
}

TEST_F(Hosts, OpenToSelf) {
  auto home = make("home");
  auto visitor = make("visitor");
  ASSERT_TRUE(home->start_host());
  for (Node* n : {home.get(), visitor.get()}) {
    auto s = await(n->open(n->peer_id(), loopback(*n), std::string(proto::Info)));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrSelf));
    EXPECT_EQ(s.error().message(), "cannot send to myself");
    EXPECT_TRUE((*n->dial_host())->connections().empty());
  }
}

// The dialer of the options makes the connection; its failure is a connect failure
// whose text carries the cause.
TEST_F(Hosts, ConnectThroughTheDialer) {
  struct FakeDialer final : Dialer {
    Task<Result<void>> connect(p2p::Host&, PeerAddrInfo target, p2p::StreamOptions opts) override {
      seen = std::move(target);
      allowed_limited = opts.allow_limited;
      co_return fail("no route to the moon");
    }
    PeerAddrInfo seen;
    bool allowed_limited = false;
  };
  auto dialer = std::make_shared<FakeDialer>();
  Options o;
  o.dialer = dialer;
  auto visitor = make("visitor", o);
  auto home = make("home");
  auto s = await(visitor->open(home->peer_id(), loopback(*home), std::string(proto::Info)));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrConnectFailed));
  EXPECT_EQ(s.error().message(), "connect failed: saved/hint addrs: no route to the moon");
  EXPECT_EQ(dialer->seen.id, home->peer_id());
  EXPECT_EQ(dialer->seen.addrs, loopback(*home));
  EXPECT_TRUE(dialer->allowed_limited);

  // The default dialer against a port where nothing listens.
  auto other = make("other");
  auto refused = await(other->open(home->peer_id(), loopback(*home), std::string(proto::Info)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrConnectFailed));
  EXPECT_TRUE(refused.error().message().starts_with("connect failed: ")) << refused.error().message();
}

TEST_F(Hosts, RetryStale) {
  auto visitor = make("visitor");
  auto home = make("home");
  ASSERT_TRUE(home->start_host());
  const struct {
    std::string_view name;
    Error first;
    Result<void> second;
    int runs;
  } rows[] = {
      {"reset stream: a second run over a fresh connection", Error::wrap("read error", p2p::ErrReset), {}, 2},
      {"still failing: the second result stands", Error::wrap("read error", p2p::ErrReset), fail(p2p::ErrClosed), 2},
      {"the home refused: no second run", ReplyError{"FERNHOLD_ERR: not paired", "notpaired"}.to_error(), {}, 1},
      {"timed out: no second run", p2p::ErrTimeout, {}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int runs = 0;
    std::set<std::uint64_t> first_conns, second_conns;
    auto host = *visitor->dial_host();
    auto ids = [&] {
      std::set<std::uint64_t> out;
      for (const auto& c : host->connections(home->peer_id())) out.insert(c.id);
      return out;
    };
    auto r = await(probe(*visitor).retry_stale(home->peer_id(), [&]() -> Task<Result<void>> {
      ++runs;
      auto c = co_await host->connect(home->peer_id(), loopback(*home));
      if (!c) co_return fail(c.error());
      if (runs == 1) {
        first_conns = ids();
        co_return fail(row.first);
      }
      second_conns = ids();
      co_return row.second;
    }));
    EXPECT_EQ(runs, row.runs);
    if (row.runs == 1) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.first.message());
      continue;
    }
    EXPECT_EQ(r.has_value(), row.second.has_value());
    bool fresh = false;
    for (auto id : second_conns) fresh |= !first_conns.contains(id);
    EXPECT_TRUE(fresh) << "the second run must not reuse the connection of the first";
  }
}

// Connects as the host does. Once armed, the next connection it makes is closed by its
// peer (`peer_closes`) before it reports success, and the host has seen it close: the
// caller goes on as if the close came just after its connect.
struct PeerClosesAfterConnect final : Dialer {
  Task<Result<void>> connect(p2p::Host& host, PeerAddrInfo target, p2p::StreamOptions opts) override {
    auto r = co_await host.connect(target.id, target.addrs, opts);
    std::function<void()> close;
    {
      std::lock_guard lk(mu);
      close = std::exchange(peer_closes, nullptr);
    }
    if (!r || !close) co_return r;
    util::Signal gone(co_await asio::this_coro::executor);
    const auto token = host.subscribe([&gone, peer = target.id](const p2p::HostEvent& ev) {
      if (const auto* c = std::get_if<p2p::ConnectionClosed>(&ev); c && c->conn.peer == peer) gone.set();
    });
    close();
    while (!host.connections(target.id).empty()) co_await gone.wait();
    host.unsubscribe(token);
    co_return r;
  }
  void arm(std::function<void()> f) {
    std::lock_guard lk(mu);
    peer_closes = std::move(f);
  }
  std::mutex mu;
  std::function<void()> peer_closes;
};

// The peer closes the host a fresh connection of ours runs to before the stream opens
// over it: the call still ends as the peer's new state says, over a new connection to
// the addresses the caller gave, and not by the host redialling what it knows.
TEST_F(Hosts, CallRightAfterThePeerClosedItsHost) {
  for (const char* closer : {"home", "remote"}) {
    SCOPED_TRACE(closer);
    const std::string tag = closer;
    auto dialer = std::make_shared<PeerClosesAfterConnect>();
    Options o;
    o.dialer = dialer;
    auto remote = make("remote-" + tag, tag == "home" ? o : Options{});
    auto home = make("home-" + tag, tag == "remote" ? o : Options{}, {remote->peer_id()});
    ASSERT_TRUE(home->start_host());
    ASSERT_TRUE(await(remote->send_message(home->peer_id(), loopback(*home), "hello")));
    (*remote->dial_host())->close_peer(home->peer_id());
    ASSERT_TRUE(wait_until([&] { return (*home->dial_host())->connections(remote->peer_id()).empty(); }));
    if (tag == "home") {
      // The home stops sharing: the message fails to connect.
      dialer->arm([home] { home->stop_host(); });
      auto r = await(remote->send_message(home->peer_id(), loopback(*home), "anyone home?"));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrConnectFailed)) << r.error().message();
    } else {
      // The home reaches the remote's client host, which closes as the remote starts
      // sharing: the remote's new home answers the pairing at its link's address (it
      // refuses: its pairing window is not open).
      dialer->arm([remote] { ASSERT_TRUE(remote->start_host()); });
      auto r = await(home->pair(remote->peer_id(), loopback(*remote), "000000", "Study", Clock::now() + 45s));
      ASSERT_FALSE(r);
      EXPECT_TRUE(as_reply_error(r.error())) << r.error().message();
      const auto conns = (*home->dial_host())->connections(remote->peer_id());
      ASSERT_EQ(conns.size(), 1u);
      EXPECT_EQ(conns[0].remote_addr, loopback(*remote)[0]);
    }
  }
}

}  // namespace
}  // namespace kb::node
