// Messages from a visitor to its home over loopback, through the paired-peer gate.
#include <gtest/gtest.h>

#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/testing/test_support.hpp"
#include "internal/node/wire/text.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

using testing::probe;
using testing::TwoNodes;

class Messages : public TwoNodes {};

TEST_F(Messages, RoundTrip) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());

  auto reply = await(visitor->send_message(home->peer_id(), loopback(*home), "  hello\r\nthere \n"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "FERNHOLD_OK: received 'hello  there'");

  const auto got = events("home").with_key("ev.msg");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "msg");
  const std::string id = visitor->peer_id().to_base58();
  EXPECT_EQ(got[0].vars, (Vars{{"text", "hello  there"}, {"peer", id}}));
  EXPECT_EQ(got[0].text, "[MSG] From " + id + ": hello  there");
  EXPECT_GT(probe(*home).paired().last_seen(id), 0);

  const auto sent = events("visitor").with_key("ev.sendmsg");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "send");
  EXPECT_EQ(sent[0].vars, id_vars(home->peer_id()));
  EXPECT_EQ(sent[0].text, "[SEND] message -> " + short_id(home->peer_id()) + ": FERNHOLD_OK: received 'hello  there'");
  const auto connected = events("visitor").with_key("ev.connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_NE(connected[0].text.find("(saved-addrs) via direct /ip4/127.0.0.1/tcp/"), std::string::npos)
      << connected[0].text;

  // The connection is live now: the next message reuses it.
  ASSERT_TRUE(await(visitor->send_message(home->peer_id(), {}, "again")));
  const auto again = events("visitor").with_key("ev.connected");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1].text.find("(existing)"), std::string::npos) << again[1].text;
}

// A home echoes the whole text but hands the application only 300 cleaned bytes.
TEST_F(Messages, LongTextsAndEmptyLines) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  const std::string long_text(1000, 'x');
  auto reply = await(visitor->send_message(home->peer_id(), loopback(*home), long_text));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "FERNHOLD_OK: received '" + long_text + "'");
  EXPECT_EQ(events("home").with_key("ev.msg").at(0).vars.at("text"), std::string(300, 'x') + "…");

  const std::string limit(65536, 'y');
  reply = await(visitor->send_message(home->peer_id(), loopback(*home), limit));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->size(), limit.size() + 24);
}

TEST_F(Messages, RefusedBeforeSending) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  const struct {
    std::string text;
    std::string error;
    bool empty;
  } rows[] = {
      {" \r\n\t \n", "empty message", true},
      {"", "empty message", true},
      {std::string(65537, 'z'), "message too long", false},
  };
  for (const auto& row : rows) {
    auto r = await(visitor->send_message(home->peer_id(), loopback(*home), row.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.error);
    EXPECT_EQ(r.error().is(ErrEmptyMessage), row.empty);
  }
  auto bad = await(visitor->send_message_to_peer("not-a-peer", "hi"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid peer id: ")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("invalid peer id", 1), std::string::npos) << bad.error().message();
  EXPECT_EQ(events("visitor").size(), 0u) << "nothing was sent, nothing is reported";
  EXPECT_TRUE((*visitor->dial_host())->connections().empty());
}

TEST_F(Messages, GateRefusals) {
  auto visitor = make("visitor");
  auto stranger = make("stranger");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());

  for (int i = 0; i < 2; ++i) {
    auto r = await(stranger->send_message(home->peer_id(), loopback(*home), "let me in"));
    ASSERT_FALSE(r);
    auto refusal = as_reply_error(r.error());
    ASSERT_TRUE(refusal) << r.error().message();
    EXPECT_EQ(refusal->raw, "FERNHOLD_ERR: not paired");
    EXPECT_EQ(refusal->kind, "notpaired");
  }
  EXPECT_EQ(events("home").with_key("ev.denied").size(), 1u);
  EXPECT_TRUE(events("home").with_key("ev.msg").empty());
  const auto failed = events("stranger").with_key("ev.sendmsgfail");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].kind, "error");
  EXPECT_EQ(failed[0].text, "[SEND] message: FERNHOLD_ERR: not paired");

  const std::string id = visitor->peer_id().to_base58();
  while (probe(*home).stream_limiter().allow(id)) {
  }
  auto limited = await(visitor->send_message(home->peer_id(), loopback(*home), "one too many"));
  ASSERT_FALSE(limited);
  ASSERT_TRUE(as_reply_error(limited.error()));
  EXPECT_EQ(as_reply_error(limited.error())->kind, "ratelimited");
  EXPECT_EQ(events("home").with_key("ev.ratelimited").size(), 1u);
}

// The IPv4 TCP address of the node's client host on loopback.
std::vector<p2p::Multiaddr> client_loopback(Node& n) {
  const std::string any = "/ip4/0.0.0.0/tcp/";
  for (const auto& a : (*n.dial_host())->listen_addrs()) {
    const std::string text = a.to_string();
    if (text.starts_with(any)) return {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + text.substr(any.size()))};
  }
  return {};
}

// A device that does not share takes its saved homes' replies on its client host, at the
// gate's rate, and nobody else's: neither a stranger's nor a device's paired with it.
TEST_F(Messages, ClientHostTakesOnlyItsSavedHomesReplies) {
  auto stranger = make("stranger");
  auto former = make("former");
  auto homes = std::make_shared<std::string>();  // written before any stream arrives
  Options o;
  o.is_saved_home = [homes](const std::string& peer) { return peer == *homes; };
  auto visitor = make("visitor", o, {former->peer_id()});
  auto home = make("home", {}, {visitor->peer_id()});
  *homes = home->peer_id().to_base58();
  ASSERT_TRUE(home->start_host());
  ASSERT_TRUE(await(visitor->send_message(home->peer_id(), loopback(*home), "hello home")));

  // The reply goes over the connection the visitor opened.
  auto reply = await(home->send_message_to_peer(visitor->peer_id().to_base58(), "hello visitor"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "FERNHOLD_OK: received 'hello visitor'");
  auto got = events("visitor").with_key("ev.msg");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].vars, (Vars{{"text", "hello visitor"}, {"peer", *homes}}));

  for (auto* outsider : {stranger.get(), former.get()}) {
    auto r = await(outsider->send_message(visitor->peer_id(), client_loopback(*visitor), "let me in"));
    ASSERT_FALSE(r);
    auto refusal = as_reply_error(r.error());
    ASSERT_TRUE(refusal) << r.error().message();
    EXPECT_EQ(refusal->raw, "FERNHOLD_ERR: not paired");
  }
  EXPECT_EQ(events("visitor").with_key("ev.denied").size(), 2u);
  EXPECT_EQ(events("visitor").with_key("ev.msg").size(), 1u);

  while (probe(*visitor).stream_limiter().allow(*homes)) {
  }
  auto limited = await(home->send_message_to_peer(visitor->peer_id().to_base58(), "one too many"));
  ASSERT_FALSE(limited);
  ASSERT_TRUE(as_reply_error(limited.error())) << limited.error().message();
  EXPECT_EQ(as_reply_error(limited.error())->kind, "ratelimited");
  EXPECT_EQ(events("visitor").with_key("ev.ratelimited").size(), 1u);
}

// The home's first stream dies: the sender drops its connections and tries once more,
// over a fresh one.
TEST_F(Messages, StaleConnectionIsRetried) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  ASSERT_TRUE(await(visitor->send_message(home->peer_id(), loopback(*home), "warm up")));
  const auto first_conns = (*visitor->dial_host())->connections(home->peer_id());
  ASSERT_EQ(first_conns.size(), 1u);

  auto srv = *home->dial_host();
  auto streams = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<Node> weak = home;
  srv->set_stream_handler(std::string(proto::Msg),
                          probe(*home).require_paired([streams, weak](auto s, auto info) -> Task<void> {
                            if (streams->fetch_add(1) == 0) {
                              s->reset();
                              co_return;
                            }
                            if (auto n = weak.lock()) co_await probe(*n).handle_msg(std::move(s), std::move(info));
                          }));

  auto reply = await(visitor->send_message(home->peer_id(), loopback(*home), "second try"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "FERNHOLD_OK: received 'second try'");
  EXPECT_EQ(streams->load(), 2);
  const auto now = (*visitor->dial_host())->connections(home->peer_id());
  ASSERT_FALSE(now.empty());
  EXPECT_NE(now[0].id, first_conns[0].id) << "the retry runs over a fresh connection";
}

// A line longer than the limit is answered with the reader's error.
TEST_F(Messages, OverlongLineOnTheWire) {
  auto visitor = make("visitor");
  auto home = make("home", {}, {visitor->peer_id()});
  ASSERT_TRUE(home->start_host());
  auto answer = await([&]() -> Task<std::string> {
    auto s = co_await visitor->open(home->peer_id(), loopback(*home), std::string(proto::Msg));
    if (!s) co_return "open: " + s.error().message();
    const std::string line = std::string(65537, 'q') + "\n";
    (void)co_await (*s)->write(testing::bytes(line));
    auto out = co_await testing::read_to_end(**s);
    co_await (*s)->close();
    co_return out;
  }());
  EXPECT_EQ(answer, "FERNHOLD_ERR: line too long\n");
  const auto rejected = events("home").with_text("[MSG] rejected from ");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].kind, "warn");
  EXPECT_EQ(rejected[0].text, "[MSG] rejected from " + short_id(visitor->peer_id()) + ": line too long");
}

}  // namespace
}  // namespace kb::node
