// The host's list of connections and its events while connections close, dials race each
// other, and the io_context stops under open QUIC connections.
#include <gtest/gtest.h>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/testing/connection_watch.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/p2p/testing/memory_pipe.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionWatch;
using testing::maddr;
using testing::until_connections;

struct TransportCase {
  const char* name;
  const char* listen;
};
const TransportCase kTransports[] = {
    {"tcp", "/ip4/127.0.0.1/tcp/0"},
    {"quic", "/ip4/127.0.0.1/udp/0/quic-v1"},
};

// One io thread: a task of the test runs with no handler of the hosts in between.
class OneThreadHosts : public testing::LoopbackHosts {
 protected:
  void SetUp() override { threads_.emplace(ioc_, 1); }
};

class RacingDials : public testing::LoopbackHosts {};

// Dials one address through `connect`, which hands over a byte stream.
class PipeTransport final : public Transport {
 public:
  using Connect = std::function<Task<Result<RawConnection>>(const DialRequest&)>;
  PipeTransport(Multiaddr addr, Connect connect) : addr_(std::move(addr)), connect_(std::move(connect)) {}
  bool can_dial(const Multiaddr& m) const override { return m == addr_; }
  Task<Result<DialedConnection>> dial(DialRequest req) override { return dial_and_upgrade(std::move(req), connect_); }

 private:
  Multiaddr addr_;
  Connect connect_;
};

// What a host publishes about one peer, in order.
struct Timeline {
  Timeline(std::shared_ptr<Host> h, PeerId peer) : host(std::move(h)) {
    token = host->subscribe([this, peer](const HostEvent& ev) {
      std::lock_guard lk(mu);
      if (const auto* c = std::get_if<PeerConnectednessChanged>(&ev); c && c->peer == peer) {
        const char* names[] = {"not connected", "connected", "limited"};
        seen.push_back(names[static_cast<int>(c->connectedness)]);
      } else if (const auto* o = std::get_if<ConnectionOpened>(&ev); o && o->conn.peer == peer) {
        seen.push_back("opened");
      } else if (const auto* x = std::get_if<ConnectionClosed>(&ev); x && x->conn.peer == peer) {
        seen.push_back("closed");
      }
    });
  }
  ~Timeline() { host->unsubscribe(token); }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::shared_ptr<Host> host;
  uint64_t token = 0;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(OneThreadHosts, ClosingConnectionLeavesTheListAtOnce) {
  for (const auto& t : kTransports) {
    SCOPED_TRACE(t.name);
    auto a = make_host({maddr(t.listen)});
    auto b = make_host({maddr(t.listen)});
    Timeline timeline(a, b->id());
    ASSERT_TRUE(run(a->connect(b->id(), b->listen_addrs())));
    ASSERT_EQ(a->connections(b->id()).size(), 1u);

    // The muxer still winds down after the close; the list, the connectedness and the
    // events do not wait for it.
    auto close_and_look = [&]() -> Task<std::pair<size_t, Connectedness>> {
      a->close_connection(a->connections(b->id())[0].id);
      co_return std::pair{a->connections().size(), a->connectedness(b->id())};
    };
    const auto [listed, connectedness] = run(close_and_look());
    EXPECT_EQ(listed, 0u);
    EXPECT_EQ(connectedness, Connectedness::NotConnected);
    EXPECT_EQ(timeline.get(), (std::vector<std::string>{"opened", "connected", "closed", "not connected"}));

    // A connection made while the closed one may still wind down is a new one; the peer
    // closing it takes it off the list as soon as the host hears of it.
    ASSERT_TRUE(run(a->connect(b->id(), b->listen_addrs())));
    EXPECT_EQ(a->connections(b->id()).size(), 1u);
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::Connected);
    run(until_connections(b, a->id(), testing::some));
    b->close_peer(a->id());
    run(until_connections(a, b->id(), testing::none));
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::NotConnected);
    // The list empties at once; the events of the close reach subscribers a moment later.
    EXPECT_TRUE(util::testing::eventually([&] { return timeline.get().size() >= 8; }));
    EXPECT_EQ(timeline.get(), (std::vector<std::string>{"opened", "connected", "closed", "not connected", "opened",
                                                        "connected", "closed", "not connected"}));
  }
}

// A dial that comes up after another one won is closed before anyone sees it: it is never
// listed, counted or announced.
TEST_F(RacingDials, DialThatLosesTheRaceNeverJoinsTheList) {
  auto a = make_host();
  auto b = make_host();
  // "/memory/1" reaches b over an in-memory pipe, once the test lets the dial go.
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto release = std::make_shared<Gate>(ioc_, 1);
  using Adopted = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  auto b_side = std::make_shared<Adopted>(ioc_, 1);
  auto late = std::make_shared<PipeTransport>(
      maddr("/memory/1"), [this, b, release, b_side](const DialRequest& req) -> Task<Result<RawConnection>> {
        Multiaddr addr = req.addr;
        co_await release->async_receive(use_tuple);
        auto [mine, theirs] = memory_pipe(ioc_.get_executor());
        Executor strand = asio::make_strand(ioc_);
        RawConnection in{theirs, addr, addr, "memory", false};
        asio::co_spawn(strand, b->adopt_inbound(std::move(in), strand),
                       [b_side](std::exception_ptr, Result<ConnectionInfo> r) {
                         b_side->try_send(boost::system::error_code{}, r.has_value());
                       });
        co_return RawConnection{mine, addr, addr, "memory", false};
      });
  a->add_transport(std::move(late));
  ConnectionWatch at_a(a);

  ASSERT_TRUE(run(a->connect(b->id(), {b->listen_addrs()[0], maddr("/memory/1")})));
  ASSERT_EQ(a->connections(b->id()).size(), 1u);
  EXPECT_EQ(a->connections(b->id())[0].transport, "tcp");
  // The late dial comes up at both ends; a closes its end, which b sees.
  release->try_send(boost::system::error_code{});
  auto wait_b = [&]() -> Task<bool> {
    auto [ec, ok] = co_await b_side->async_receive(use_tuple);
    co_return ok;
  };
  if (run(wait_b())) {
    run(until_connections(b, a->id(), [](const std::vector<ConnectionInfo>& conns) {
      return std::none_of(conns.begin(), conns.end(), [](const ConnectionInfo& c) { return c.transport == "memory"; });
    }));
  }
  EXPECT_EQ(at_a.opened(b->id()), 1);
  EXPECT_EQ(at_a.closed(b->id()), 0);
  ASSERT_EQ(a->connections(b->id()).size(), 1u);
  EXPECT_EQ(a->connections(b->id())[0].transport, "tcp");
}

// The io threads may stop right after the hosts close, before the closes they queued ran
// (a program quitting, a test ending): dropping what is left still frees the QUIC sockets
// with the connections on them.
TEST(HostShutdown, QuicSocketsAreFreedWhenTheIoStopsBeforeTheClosesRun) {
  struct Case {
    const char* name;
    bool losing_quic_dial;  // else an open QUIC connection
  };
  const Case cases[] = {
      {"a QUIC dial still in its handshake after TCP won", true},
      {"an open QUIC connection", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<asio::io_context> ioc(std::in_place);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work(ioc->get_executor());
    std::thread runner([&] { ioc->run(); });
    auto make = [&] {
      HostOptions o;
      o.identity = PrivateKey::generate();
      o.listen_addrs = {maddr("/ip4/127.0.0.1/tcp/0"), maddr("/ip4/127.0.0.1/udp/0/quic-v1")};
      auto h = Host::create(ioc->get_executor(), std::move(o));
      EXPECT_TRUE(h) << h.error().message();
      return h ? *h : nullptr;
    };
    auto a = make(), b = make();
    ASSERT_TRUE(a && b);
    const std::vector<Multiaddr> quic_ports = {a->listen_addrs()[1], b->listen_addrs()[1]};
    // A UDP socket that never answers holds the losing QUIC dial in its handshake.
    asio::io_context quiet;
    asio::ip::udp::socket sink(quiet, {asio::ip::make_address("127.0.0.1"), 0});
    const auto sink_addr =
        maddr(("/ip4/127.0.0.1/udp/" + std::to_string(sink.local_endpoint().port()) + "/quic-v1").c_str());
    std::vector<Multiaddr> targets = c.losing_quic_dial ? std::vector<Multiaddr>{a->listen_addrs()[0], sink_addr}
                                                        : std::vector<Multiaddr>{a->listen_addrs()[1]};
    auto connected = asio::co_spawn(*ioc, b->connect(a->id(), targets), asio::use_future).get();
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_EQ(b->connections(a->id()).size(), 1u);

    work.reset();
    ioc->stop();
    runner.join();
    a->close();
    b->close();
    a.reset();
    b.reset();
    ioc.reset();  // drops what was queued and never ran

    for (const auto& port : quic_ports) {
      asio::ip::udp::socket again(quiet);
      again.open(asio::ip::udp::v4());
      boost::system::error_code ec;
      const auto text = port.to_string();
      const auto n = static_cast<unsigned short>(std::stoi(text.substr(text.find("/udp/") + 5)));
      again.bind({asio::ip::make_address("127.0.0.1"), n}, ec);
      EXPECT_FALSE(ec) << text << ": " << ec.message();
    }
  }
}

}  // namespace
}  // namespace kb::p2p
