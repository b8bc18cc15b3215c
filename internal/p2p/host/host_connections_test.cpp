// Hosts whose io_context stops under open QUIC connections.
#include <gtest/gtest.h>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using hosttest::maddr;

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
    const auto sink_addr = maddr(("/ip4/127.0.0.1/udp/" + std::to_string(sink.local_endpoint().port()) + "/quic-v1").c_str());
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
