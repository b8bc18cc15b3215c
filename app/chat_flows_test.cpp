// The chat through the local APIs of two applications: a remote device and its home.
#include <gtest/gtest.h>

#include "app/testing/two_apps.hpp"
#include "internal/util/files.hpp"

namespace kb::app {
namespace {

using test_support::Flows;
using util::Json;
using namespace std::chrono_literals;

// Waits until `ready` holds, up to a few seconds.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 250; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

std::string replyBody(const std::string& peer, const std::string& text) {
  return util::dump_compact(Json{{"peer", peer}, {"text", text}});
}

struct Chat : Flows {
  std::string homeId, remoteId;
  void SetUp() override {
    Flows::SetUp();
    homeId = home.app->node().PeerID().to_base58();
    remoteId = app->node().PeerID().to_base58();
    ASSERT_TRUE(app->st().Update([](settings::Settings& s) { s.device_name = "Laptop"; }));
    ASSERT_TRUE(home.app->st().Update([](settings::Settings& s) { s.device_name = "Study"; }));
  }
  // The remote device's own link (it shares too), at its loopback address.
  std::string remoteLink() {
    post("/api/host/start");
    post("/api/pairing/start");
    const auto info = app->node().PairingInfo();
    return node::BuildPairURIv2(remoteId, info.code, {"/ip4/127.0.0.1/tcp/4001"}, {});
  }
};

// A message each way: the remote device sends to its home, the home replies; a reply to
// a device that only calls out fails and is kept as failed; once that device shares and
// knows the home, the reply reaches it.
TEST_F(Chat, MessagesEachWayAndRepliesWithTheirOutcome) {
  pairWithHome();
  EXPECT_EQ(post("/api/send/message", R"({"text":"hello home"})")["reply"], "FERNHOLD_OK: received 'hello home'");
  EXPECT_TRUE(post("/api/state")["messages"].empty()) << "the sender keeps no copy";

  auto hs = homePost("/api/state");
  ASSERT_EQ(hs["messages"].size(), 1u) << hs["messages"].dump();
  auto th = hs["messages"][0];
  EXPECT_EQ(th["peer"], remoteId);
  EXPECT_EQ(th["name"], "Laptop") << "the name the device paired under";
  EXPECT_EQ(th["unread"], 1);
  EXPECT_EQ(hs["msgUnread"], 1);
  EXPECT_EQ(th["msgs"][0]["dir"], "in");
  EXPECT_EQ(th["msgs"][0]["text"], "hello home");
  EXPECT_EQ(th["msgs"][0]["read"], false);
  EXPECT_EQ(th["msgs"][0]["name"], "Laptop");
  ASSERT_TRUE(eventually([&] { return !home.platform.calls("Toast").empty(); }));
  EXPECT_EQ(home.platform.calls("Toast")[0].args, (std::vector<std::string>{"Message from Laptop", "hello home"}));

  // The remote device runs no home: the reply cannot reach it.
  const auto failed = homePost("/api/messages/reply", replyBody(remoteId, " no luck "), 400);
  EXPECT_EQ(failed["code"], "err.replyfail") << failed.dump();
  hs = homePost("/api/state");
  th = hs["messages"][0];
  ASSERT_EQ(th["msgs"].size(), 2u);
  const auto& out = th["msgs"][1];
  EXPECT_EQ(out["dir"], "out");
  EXPECT_EQ(out["text"], "no luck");
  EXPECT_EQ(out["read"], true);
  EXPECT_EQ(out["state"], "failed");
  EXPECT_EQ(out["error"], failed["error"]);
  EXPECT_EQ(hs["msgUnread"], 1) << "a reply does not mark anything read";

  const auto read = homePost("/api/messages/read", util::dump_compact(Json{{"Peer", remoteId}}));
  EXPECT_EQ(read["msgUnread"], 0);
  EXPECT_EQ(read["messages"][0]["unread"], 0);

  // The remote device shares and the home pairs with it: the reply reaches it, line
  // breaks turned into blanks on the wire and kept in the stored copy.
  const std::string link = remoteLink();
  homePost("/api/pair/confirm", util::dump_compact(Json{{"link", link}, {"name", "Lap"}}));
  const auto sent = homePost("/api/messages/reply", replyBody(remoteId, "line one\nline two"));
  EXPECT_EQ(sent["reply"], "FERNHOLD_OK: received 'line one line two'");
  const auto& hthread = sent["state"]["messages"][0];
  EXPECT_EQ(hthread["name"], "Laptop") << "the paired device's name comes before a saved home's";
  ASSERT_EQ(hthread["msgs"].size(), 3u);
  EXPECT_EQ(hthread["msgs"][2]["state"], "sent");
  EXPECT_EQ(hthread["msgs"][2]["text"], "line one\nline two");
  EXPECT_FALSE(hthread["msgs"][2].contains("error"));

  const auto rs = post("/api/state");
  ASSERT_EQ(rs["messages"].size(), 1u) << rs["messages"].dump();
  EXPECT_EQ(rs["messages"][0]["peer"], homeId);
  EXPECT_EQ(rs["messages"][0]["name"], "Study");
  EXPECT_EQ(rs["messages"][0]["msgs"][0]["text"], "line one line two");
  EXPECT_EQ(rs["msgUnread"], 1);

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
      {"blank text", replyBody(homeId, " \t\n "), "err.emptymsg", false},
      {"body that does not decode", "[", "err.emptymsg", false},
      {"text of the wrong type", R"({"peer":"x","text":5})", "err.emptymsg", false},
      {"peer id that does not decode", replyBody("nope", "hi"), "err.replyfail", true},
      {"peer not reachable", replyBody(homeId, "hi"), "err.replyfail", true},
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
  EXPECT_EQ(app->chat().snapshot().front().peer, "nope") << "the peer is stored as given";
  EXPECT_TRUE(app->chat().snapshot().front().error.starts_with("invalid peer id"));
}

// Messages from a peer that is neither paired nor saved, a failing toast, and marking
// with a body that does not decode.
TEST_F(Chat, UnknownSenderFailedToastAndMarkingAll) {
  const std::string stranger = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  platform.answer([](winutil::FakeAnswers& a) { a.toast_error = Error("toast: no notifier"); });
  app->onNodeEvent({"msg", "ev.msg", {{"peer", stranger}, {"text", "<i>hi</i>"}}, "[MSG] From x: hi"});
  app->onNodeEvent({"msg", "ev.msg", {{"peer", homeId}, {"text", "second"}}, "[MSG] From y: second"});
  app->onNodeEvent({"info", "ev.other", {{"peer", homeId}, {"text", "not a message"}}, "other"});

  const auto s = post("/api/state");
  EXPECT_EQ(s["msgUnread"], 2);
  ASSERT_EQ(s["messages"].size(), 2u);
  std::map<std::string, Json> byPeer;
  for (const auto& t : s["messages"]) byPeer[t["peer"]] = t;
  EXPECT_EQ(byPeer[stranger]["name"], "…" + stranger.substr(stranger.size() - 8));
  EXPECT_EQ(byPeer[stranger]["msgs"][0]["name"], "") << "stored with an empty name";
  EXPECT_EQ(byPeer[stranger]["msgs"][0]["text"], "<i>hi</i>");

  ASSERT_TRUE(eventually([&] { return platform.calls("Toast").size() == 2; }));
  bool shortTitle = false;
  for (const auto& c : platform.calls("Toast")) shortTitle |= c.args[0] == "Message from …" + stranger.substr(stranger.size() - 8);
  EXPECT_TRUE(shortTitle);
  ASSERT_TRUE(eventually([&] {
    int warned = 0;
    for (const auto& l : app->logs()) warned += l.kind == "warn" && l.key.empty() && l.text == "toast: toast: no notifier";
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
  void BeforeApp() override { ASSERT_TRUE(util::write_file(dir.path() / "messages.json", file_text)); }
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
