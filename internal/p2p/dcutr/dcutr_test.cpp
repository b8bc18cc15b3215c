// Hole-punching messages, and the upgrade of a relayed connection between two of our hosts
// on loopback (no NAT in between: both dials reach the other's listener).
#include "internal/p2p/dcutr/dcutr.hpp"

#include <gtest/gtest.h>

#include "internal/p2p/testing/connection_watch.hpp"
#include "internal/p2p/testing/relay.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using namespace kb::p2p::testing;

TEST(DcutrWire, MessagesSurviveEncodingAndBadOnesAreRefused) {
  HolePunchMessage connect{HolePunchMessage::Type::Connect,
                           {maddr("/ip4/1.2.3.4/tcp/4001"), maddr("/ip4/1.2.3.4/udp/4001/quic-v1")}};
  HolePunchMessage sync{HolePunchMessage::Type::Sync, {}};
  for (const auto& m : {connect, sync}) {
    auto back = decode_holepunch(encode_holepunch(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  struct Case {
    const char* name;
    Bytes body;
  };
  const std::vector<Case> bad = {
      {"garbage", {0xff, 0xff}},
      {"no type", {0x12, 0x00}},
      {"unknown type", {0x08, 0x05}},
      {"truncated address", {0x08, 0x64, 0x12, 0x08, 0x04}},
  };
  for (const auto& c : bad) EXPECT_FALSE(decode_holepunch(c.body)) << c.name;
  // An address that does not decode is skipped, the rest kept.
  Bytes body = {0x08, 0x64, 0x12, 0x02, 0xff, 0xff};
  auto good = maddr("/ip4/5.6.7.8/tcp/1").encode();
  body.push_back(0x12);
  body.push_back(static_cast<uint8_t>(good.size()));
  body.insert(body.end(), good.begin(), good.end());
  auto m = decode_holepunch(body);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->addrs.size(), 1u);
  EXPECT_EQ(m->addrs[0].to_string(), "/ip4/5.6.7.8/tcp/1");
}

class DcutrHosts : public RelayHosts {};

TEST_F(DcutrHosts, RelayedConnectionBecomesDirectAndTheRelayedOneCloses) {
  auto r = make_host(), a = make_host(), b = make_host();
  serve_relay(r, relay_cfg([](TestRelayConfig& c) { c.limit = RelayLimit{120, 1 << 17}; }));
  auto ca = RelayClient::attach(a), cb = RelayClient::attach(b);
  DcutrOptions opts;
  opts.relay_close_grace = 300ms;
  auto da = Dcutr::attach(a, ca, opts);
  auto db = Dcutr::attach(b, cb, opts);
  ASSERT_TRUE(da && db);
  struct Reports {
    std::mutex mu;
    std::vector<DcutrResult> results;
    std::promise<void> both;
  };
  auto reports = std::make_shared<Reports>();
  auto reported = reports->both.get_future();
  auto keep = [reports](const DcutrResult& res) {
    std::lock_guard lk(reports->mu);
    reports->results.push_back(res);
    if (reports->results.size() == 2) reports->both.set_value();
  };
  da->on_result(keep);
  db->on_result(keep);
  ASSERT_TRUE(reserve(ca, r));

  StreamOptions limited_ok;
  limited_ok.allow_limited = true;
  ASSERT_TRUE(run(b->connect(a->id(), {circuit(r, a)}, limited_ok)));
  // A, which got the relayed connection, starts the exchange; both end up direct.
  ASSERT_EQ(reported.wait_for(60s), std::future_status::ready) << "the upgrade did not end";
  bool upgraded = true;
  {
    std::lock_guard lk(reports->mu);
    for (const auto& res : reports->results) {
      EXPECT_TRUE(res.success) << res.error;
      upgraded = upgraded && res.success;
      if (res.initiator) {
        EXPECT_EQ(res.peer, b->id());
        EXPECT_GT(res.rtt.count(), 0);
      }
    }
  }
  ASSERT_TRUE(upgraded);
  // The relayed connection goes after the grace, on both sides; what is left is direct and
  // unlimited.
  run(until_connections(b, a->id(), only_direct));
  run(until_connections(a, b->id(), only_direct));
  EXPECT_EQ(b->connectedness(a->id()), Connectedness::Connected);
  EXPECT_EQ(a->connectedness(b->id()), Connectedness::Connected);
  auto got = run(echo(b, a->id(), "direct now", {}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "direct now");
}

TEST_F(DcutrHosts, SwitchedOffServesNothing) {
  auto a = make_host();
  DcutrOptions off;
  off.enabled = false;
  EXPECT_EQ(Dcutr::attach(a, RelayClient::attach(a), off), nullptr);
  auto protos = a->protocols();
  EXPECT_EQ(std::find(protos.begin(), protos.end(), std::string(kDcutrProtocol)), protos.end());
}

TEST_F(DcutrHosts, ExchangeOverADirectConnectionIsRefused) {
  auto a = make_host(), b = make_host();
  auto da = Dcutr::attach(a, nullptr);
  ASSERT_TRUE(run(b->connect(a->id(), a->listen_addrs())));
  std::vector<std::string> protos{std::string(kDcutrProtocol)};
  auto s = run(b->new_stream(a->id(), protos));
  // The handler resets the stream at once, which may beat the end of the negotiation.
  if (!s) {
    EXPECT_TRUE(s.error().is(ErrReset)) << s.error().message();
    return;
  }
  auto res = run([](std::shared_ptr<MuxedStream> st) -> Task<Result<Bytes>> {
    HolePunchMessage m{HolePunchMessage::Type::Connect, {testing::closed_tcp_addr()}};
    Bytes body = encode_holepunch(m);
    auto w = co_await write_delimited(*st, body);
    if (!w) co_return std::unexpected(w.error());
    co_return co_await read_delimited(*st, kDcutrMaxMessage);
  }(s->first));
  EXPECT_FALSE(res);
}

}  // namespace
}  // namespace kb::p2p
