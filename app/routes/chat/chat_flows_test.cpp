// The chat through the local APIs of two applications: a remote device and its home.
#include <gtest/gtest.h>

#include "app/testing/two_apps.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::app {
namespace {

using test_support::Flows;
using util::Json;
using namespace std::chrono_literals;

using util::testing::eventually;

std::string reply_body(const std::string& peer, const std::string& text) {
  return util::dump_compact(Json{{"peer", peer}, {"text", text}});
}

struct Chat : Flows {
  std::string home_id, remote_id;
  // The remote device shares too, beside other tests that share.
  int p2p_port() override { return test_support::unused_p2p_port(); }
  void SetUp() override {
    Flows::SetUp();
    home_id = home.app->node().peer_id().to_base58();
    remote_id = app->node().peer_id().to_base58();
    ASSERT_TRUE(app->st().update([](settings::Settings& s) { s.device_name = "Laptop"; }));
    ASSERT_TRUE(home.app->st().update([](settings::Settings& s) { s.device_name = "Study"; }));
  }
  // The remote device's own link (it shares too), at its loopback address.
  std::string remote_link() {
    post("/api/host/start");
    post("/api/pairing/start");
    const auto info = app->node().pairing_info();
    const std::string addr = "/ip4/127.0.0.1/tcp/" + std::to_string(app->node().port());
    return node::build_pair_uri_v2(remote_id, info.code, {addr}, {});
  }
};

// A message each way: the remote device sends to its home, the home replies; the reply
// reaches the device while it only calls out, and again once it shares and the home
// paired with it.
TEST_F(Chat, MessagesEachWayAndRepliesWithTheirOutcome) {
  pair_with_home();
  EXPECT_EQ(post("/api/send/message", R"({"text":"hello home"})")["reply"], "FERNHOLD_OK: received 'hello home'");
  EXPECT_TRUE(post("/api/state")["messages"].empty()) << "the sender keeps no copy";

  auto hs = home_post("/api/state");
  ASSERT_EQ(hs["messages"].size(), 1u) << hs["messages"].dump();
  auto th = hs["messages"][0];
  EXPECT_EQ(th["peer"], remote_id);
  EXPECT_EQ(th["name"], "Laptop") << "the name the device paired under";
  EXPECT_EQ(th["unread"], 1);
  EXPECT_EQ(hs["msgUnread"], 1);
  EXPECT_EQ(th["msgs"][0]["dir"], "in");
  EXPECT_EQ(th["msgs"][0]["text"], "hello home");
  EXPECT_EQ(th["msgs"][0]["read"], false);
  EXPECT_EQ(th["msgs"][0]["name"], "Laptop");
  ASSERT_TRUE(eventually([&] { return !home.platform.calls("Toast").empty(); }));
  EXPECT_EQ(home.platform.calls("Toast")[0].args, (std::vector<std::string>{"Message from Laptop", "hello home"}));

  // The remote device shares nothing: its client host takes the reply of its home.
  const auto first = home_post("/api/messages/reply", reply_body(remote_id, " calls out only "));
  EXPECT_EQ(first["reply"], "FERNHOLD_OK: received 'calls out only'") << first.dump();
  hs = home_post("/api/state");
  th = hs["messages"][0];
  ASSERT_EQ(th["msgs"].size(), 2u);
  const auto& out = th["msgs"][1];
  EXPECT_EQ(out["dir"], "out");
  EXPECT_EQ(out["text"], "calls out only");
  EXPECT_EQ(out["read"], true);
  EXPECT_EQ(out["state"], "sent");
  EXPECT_FALSE(out.contains("error"));
  EXPECT_EQ(hs["msgUnread"], 1) << "a reply does not mark anything read";
  auto rs = post("/api/state");
  ASSERT_EQ(rs["messages"].size(), 1u) << rs["messages"].dump();
  EXPECT_EQ(rs["messages"][0]["peer"], home_id);
  EXPECT_EQ(rs["messages"][0]["name"], "Den") << "the name the home was saved under";
  EXPECT_EQ(rs["messages"][0]["msgs"][0]["dir"], "in");
  EXPECT_EQ(rs["messages"][0]["msgs"][0]["text"], "calls out only");

  const auto read = home_post("/api/messages/read", util::dump_compact(Json{{"Peer", remote_id}}));
  EXPECT_EQ(read["msgUnread"], 0);
  EXPECT_EQ(read["messages"][0]["unread"], 0);

  // The remote device shares and the home pairs with it: the reply reaches it, line
  // breaks turned into blanks on the wire and kept in the stored copy.
  const std::string link = remote_link();
  const auto paired = home_post("/api/pair/confirm", util::dump_compact(Json{{"link", link}, {"name", "Lap"}}));
  ASSERT_FALSE(paired.contains("error")) << paired.dump();
  const auto sent = home_post("/api/messages/reply", reply_body(remote_id, "line one\nline two"));
  ASSERT_TRUE(sent.contains("reply") && sent.contains("state") && sent["state"].contains("messages") &&
              !sent["state"]["messages"].empty())
      << sent.dump();
  EXPECT_EQ(sent["reply"], "FERNHOLD_OK: received 'line one line two'");
  const auto& hthread = sent["state"]["messages"][0];
  EXPECT_EQ(hthread["name"], "Laptop") << "the paired device's name comes before a saved home's";
  ASSERT_EQ(hthread["msgs"].size(), 3u);
  EXPECT_EQ(hthread["msgs"][2]["state"], "sent");
  EXPECT_EQ(hthread["msgs"][2]["text"], "line one\nline two");
  EXPECT_FALSE(hthread["msgs"][2].contains("error"));

  rs = post("/api/state");
  ASSERT_EQ(rs["messages"].size(), 1u) << rs["messages"].dump();
  EXPECT_EQ(rs["messages"][0]["peer"], home_id);
  EXPECT_EQ(rs["messages"][0]["name"], "Study");
  ASSERT_EQ(rs["messages"][0]["msgs"].size(), 2u);
  EXPECT_EQ(rs["messages"][0]["msgs"][1]["text"], "line one line two");
  EXPECT_EQ(rs["msgUnread"], 2);

  // Both histories are on disk for the next start.
  EXPECT_NE(util::read_file(home.dir.path() / "messages.json").value_or("").find("line one\\nline two"),
            std::string::npos);
  EXPECT_NE(util::read_file(dir.path() / "messages.json").value_or("").find("line one line two"), std::string::npos);
}

TEST_F(Chat, RepliesThatCannotGoOut) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;
    bool stored;
  };
  const std::vector<Case> cases{
      {"blank text", reply_body(home_id, " \t\n "), "err.emptymsg", false},
      {"body that does not decode", "[", "err.emptymsg", false},
      {"text of the wrong type", R"({"peer":"x","text":5})", "err.emptymsg", false},
      {"peer id that does not decode", reply_body("nope", "hi"), "err.replyfail", true},
      {"no peer id", reply_body(" ", "hi"), "err.replyfail", true},
      {"peer not reachable", reply_body(home_id, "hi"), "err.replyfail", true},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto j = post("/api/messages/reply", c.body, 400);
    EXPECT_EQ(j["code"], c.code);
    if (c.code == "err.emptymsg") {
      EXPECT_EQ(j["error"], "empty");
    }
    if (c.stored) ++stored;
    const auto all = app->chat().snapshot();
    ASSERT_EQ(all.size(), stored);
    if (c.stored) {
      EXPECT_EQ(all.back().state, "failed");
      EXPECT_EQ(all.back().error, j["error"].get<std::string>());
    }
  }
  const auto all = app->chat().snapshot();
  EXPECT_EQ(all.front().peer, "nope") << "the peer is stored as given";
  for (const auto& m : {all[0], all[1]}) {
    EXPECT_TRUE(m.error.starts_with("invalid peer id: ")) << m.error;
    EXPECT_EQ(m.error.find("invalid peer id", 1), std::string::npos) << "said once: " << m.error;
  }
  EXPECT_EQ(all[1].error, "invalid peer id: empty");
}

// Messages from a peer that is neither paired nor saved, a failing toast, and marking
// with a body that does not decode.
TEST_F(Chat, UnknownSenderFailedToastAndMarkingAll) {
  const std::string stranger = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  platform.answer([](winutil::FakeAnswers& a) { a.toast_error = Error("toast: no notifier"); });
  app->on_node_event(node::ev::Msg{stranger, "<i>hi</i>"});
  app->on_node_event(node::ev::Msg{home_id, "second"});
  app->on_node_event(node::ev::SendMsg{home_id, "not a message"});

  const auto s = post("/api/state");
  EXPECT_EQ(s["msgUnread"], 2);
  ASSERT_EQ(s["messages"].size(), 2u);
  std::map<std::string, Json> by_peer;
  for (const auto& t : s["messages"]) by_peer[t["peer"]] = t;
  EXPECT_EQ(by_peer[stranger]["name"], "…" + stranger.substr(stranger.size() - 8));
  EXPECT_EQ(by_peer[stranger]["msgs"][0]["name"], "") << "stored with an empty name";
  EXPECT_EQ(by_peer[stranger]["msgs"][0]["text"], "<i>hi</i>");

  ASSERT_TRUE(eventually([&] { return platform.calls("Toast").size() == 2; }));
  bool short_title = false;
  for (const auto& c : platform.calls("Toast"))
    short_title |= c.args[0] == "Message from …" + stranger.substr(stranger.size() - 8);
  EXPECT_TRUE(short_title);
  ASSERT_TRUE(eventually([&] {
    int warned = 0;
    for (const auto& l : app->logs())
      warned += l.kind == "warn" && l.key.empty() && l.text == "toast: toast: no notifier";
    return warned == 2;
  }));

  EXPECT_EQ(post("/api/messages/read", "not json")["msgUnread"], 0) << "an undecodable body marks every peer";
  const auto raw = api("POST", "/api/messages/read", "{}");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.header("Content-Type"), "application/json; charset=utf-8");
}

// The history is read when the application starts; a damaged file is kept aside and the
// application starts with an empty history, without a warning.
struct ChatAtStart : test_support::ApiServer {
  std::string file_text;
  void before_app() override { ASSERT_TRUE(util::write_file(dir.path() / "messages.json", file_text)); }
  void start(std::string text) {
    file_text = std::move(text);
    ApiServer::SetUp();
  }
  void SetUp() override {}
  Json state() { return Json::parse(api("POST", "/api/state").body, nullptr, false); }
};

TEST_F(ChatAtStart, ReadsTheStoredHistory) {
  start(R"([{"id":"aaaaaaaaaaaa","peer":"p1","name":"Den","dir":"in","text":"old","time":1,"read":false}])");
  const auto s = state();
  ASSERT_EQ(s["messages"].size(), 1u);
  EXPECT_EQ(s["messages"][0]["name"], "Den");
  EXPECT_EQ(s["msgUnread"], 1);
}

TEST_F(ChatAtStart, SetsADamagedFileAside) {
  start("[{\"id\": ");
  const auto s = state();
  EXPECT_TRUE(s["messages"].is_array());
  EXPECT_TRUE(s["messages"].empty());
  EXPECT_EQ(util::read_file(dir.path() / "messages.json.bad").value_or(""), "[{\"id\": ");
  for (const auto& l : app->logs()) EXPECT_EQ(l.text.find("messages"), std::string::npos) << l.text;
}

}  // namespace
}  // namespace kb::app
