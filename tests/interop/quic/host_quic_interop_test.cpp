// Our whole host over QUIC and the JavaScript libp2p QUIC peer, both directions: the
// connection table, identify into the peer store, ping, echo and close-peer.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <thread>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/p2p/testing/js_peer.hpp"

// g++ 12 at -O1 takes Asio's coroutine frame allocation for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::JsPeer;

constexpr size_t kMiB = 1 << 20;

class HostQuicInterop : public testing::LoopbackHosts {
 protected:
  void SetUp() override {
    LoopbackHosts::SetUp();
    host_ = make_host({testing::maddr("/ip4/127.0.0.1/udp/0/quic-v1")});
    ASSERT_TRUE(host_);
    auto js = JsPeer::start_quic({"--listen", "/ip4/127.0.0.1/udp/0/quic-v1"});
    ASSERT_TRUE(js) << js.error().message();
    js_ = std::move(*js);
    js_id_ = *PeerId::parse(js_->peer_id());
    for (const auto& a : js_->addrs()) js_addrs_.push_back(*Multiaddr::parse(a));
  }

  void TearDown() override {
    js_.reset();
    host_.reset();
    LoopbackHosts::TearDown();
  }

  json js_command(json cmd) {
    auto r = js_->command(cmd, util::testing::kHangGuard);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : json{{"ok", false}};
  }

  std::string our_addr() const { return host_->listen_addrs().at(0).to_string() + "/p2p/" + host_->id().to_base58(); }

  // Echoes `n` bytes through the peer's echo protocol, writing and reading at once.
  static Task<Result<bool>> echo_bytes(std::shared_ptr<Host> host, PeerId peer, size_t n) {
    std::vector<std::string> protos{"/echo/1.0.0"};
    auto s = co_await host->new_stream(peer, std::move(protos));
    if (!s) co_return std::unexpected(s.error());
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    auto writer = [](std::shared_ptr<MuxedStream> st, const Bytes& d) -> Task<Result<void>> {
      if (auto w = co_await st->write(d); !w) co_return w;
      co_return co_await st->close_write();
    };
    auto reader = [](std::shared_ptr<MuxedStream> st) -> Task<Result<Bytes>> {
      Bytes out;
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto got = co_await st->read_some(buf);
        if (!got) {
          if (got.error().is(ErrEof)) co_return out;
          co_return std::unexpected(got.error());
        }
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto [w, r] = co_await (writer(s->first, data) && reader(s->first));
    if (!w) co_return std::unexpected(w.error());
    if (!r) co_return std::unexpected(r.error());
    co_return *r == data;
  }

  std::shared_ptr<Host> host_;
  std::unique_ptr<JsPeer> js_;
  PeerId js_id_;
  std::vector<Multiaddr> js_addrs_;
};

TEST_F(HostQuicInterop, WeDialJsIdentifyPingEchoAndClose) {
  auto c = run(host_->connect(js_id_, js_addrs_));
  ASSERT_TRUE(c) << c.error().message();
  auto conns = host_->connections(js_id_);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].transport, "quic-v1");
  EXPECT_EQ(conns[0].direction, Direction::Outbound);
  ASSERT_TRUE(wait_until([&] { return host_->peerstore().supports(js_id_, "/echo/1.0.0"); }));
  EXPECT_NE(host_->peerstore().agent_version(js_id_).find("js-libp2p"), std::string::npos)
      << host_->peerstore().agent_version(js_id_);
  auto observed = host_->peerstore().observed_addrs(Clock::now());
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed[0].addr.split_peer().first, host_->listen_addrs()[0]) << observed[0].addr.to_string();

  auto rtt = run(host_->ping(js_id_));
  ASSERT_TRUE(rtt) << rtt.error().message();
  auto same = run(echo_bytes(host_, js_id_, 16 * kMiB));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(*same);

  host_->close_peer(js_id_);
  EXPECT_TRUE(wait_until([&] { return host_->connections().empty(); }));
  EXPECT_TRUE(wait_until([&] { return js_command({{"cmd", "conns"}})["conns"].empty(); })) << "the peer saw it close";
}

TEST_F(HostQuicInterop, JsDialsUsIdentifyPingAndEcho) {
  auto id = js_command({{"cmd", "identify"}, {"addr", our_addr()}});
  ASSERT_TRUE(id["ok"].get<bool>()) << id.dump();
  EXPECT_EQ(id["agentVersion"], "kitebarrow/0.4.0");
  auto protos = id["protocols"].get<std::vector<std::string>>();
  for (const char* p : {"/echo/1.0.0", "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}) {
    EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p << " in " << id.dump();
  }
  ASSERT_FALSE(id["listenAddrs"].empty());
  EXPECT_NE(id["listenAddrs"][0].get<std::string>().find("/quic-v1"), std::string::npos) << id.dump();

  auto ping = js_command({{"cmd", "ping"}, {"addr", our_addr()}});
  ASSERT_TRUE(ping["ok"].get<bool>()) << ping.dump();
  auto r = js_command({{"cmd", "echo"}, {"addr", our_addr()}, {"bytes", 8 * kMiB}, {"streams", 4}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();

  auto conns = host_->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].direction, Direction::Inbound);
  EXPECT_EQ(conns[0].transport, "quic-v1");
  EXPECT_EQ(conns[0].peer, js_id_);
  // Its streams went through our resource manager and were given back.
  EXPECT_TRUE(wait_until([&] { return host_->resources().peer_usage(js_id_).streams_inbound == 0; }));
}

}  // namespace
}  // namespace kb::p2p
