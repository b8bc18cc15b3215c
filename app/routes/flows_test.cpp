// The sharing and pairing routes, driven through the local API of two applications in
// one process: the fixture's application is the remote device, a second one the home.
#include <gtest/gtest.h>

#include "app/errs.hpp"
#include "app/testing/api_server.hpp"
#include "app/testing/two_apps.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

using test_support::ApiServer;
using test_support::RawAnswer;
using util::Json;

using namespace std::chrono_literals;

using test_support::Flows;
using test_support::Home;

TEST_F(Flows, SharingStartsAndStopsAndIsRemembered) {
  auto on = home_post("/api/host/start");
  EXPECT_EQ(on["running"], true);
  EXPECT_TRUE(home.app->st().get().host_on);
  EXPECT_EQ(home_post("/api/host/start")["running"], true) << "starting twice changes nothing";

  auto off = home_post("/api/host/stop");
  EXPECT_EQ(off["running"], false);
  EXPECT_FALSE(home.app->st().get().host_on);
  EXPECT_EQ(home_post("/api/host/stop")["running"], false) << "stopping while stopped is fine";
}

TEST_F(Flows, SharingThatCannotStartIsLoggedAndRefused) {
  // Something else holds the home's port.
  asio::ip::tcp::acceptor taken(io, {asio::ip::tcp::v4(), static_cast<unsigned short>(home.port)});
  const auto a = home.api("/api/host/start");
  ASSERT_EQ(a.status, 400) << a.body;
  const auto j = Json::parse(a.body);
  EXPECT_EQ(j["code"], "err.sharingoff");
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_FALSE(home.app->st().get().host_on);
  const auto logs = home.app->logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().key, "ev.hostfail");
  EXPECT_EQ(logs.back().text, j["error"].get<std::string>());
}

TEST_F(Flows, PairingWindowNeedsSharingAndGivesTheLink) {
  EXPECT_EQ(home_post("/api/pairing/start", "", 400)["code"], "err.sharingoff");
  home_post("/api/host/start");
  EXPECT_EQ(home_post("/api/state")["pairUri"], "") << "no link while pairing is off";

  const auto on = home_post("/api/pairing/start");
  EXPECT_EQ(on["pairing"], true);
  const std::string uri = on["pairUri"];
  const auto info = home.app->node().pairing_info();
  ASSERT_TRUE(info.valid);
  const std::string self = home.app->node().peer_id().to_base58();
  EXPECT_TRUE(uri.starts_with("fernhold://pair?v=2&id=" + self + "&t=" + info.code)) << uri;

  const auto off = home_post("/api/pairing/stop");
  EXPECT_EQ(off["pairing"], false);
  EXPECT_EQ(off["pairUri"], "");

  home_post("/api/pairing/start");
  EXPECT_EQ(home_post("/api/host/stop")["pairUri"], "") << "stopping sharing ends the window";
}

// A remote device pairs with a home through both APIs; the home sees and handles the
// notice; the remote device selects and removes its saved homes.
TEST_F(Flows, RemotePairsWithHomeThroughTheApi) {
  const std::string home_id = home.app->node().peer_id().to_base58();
  const std::string remote_id = app->node().peer_id().to_base58();
  // Two homes saved already: a new one with a blank name becomes "Home 3".
  ASSERT_TRUE(app->st().update([](settings::Settings& s) {
    s.hosts.push_back({.id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", .name = "Cabin"});
    s.hosts.push_back({.id = "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp", .name = "Flat"});
  }));
  ASSERT_EQ(app->st().get().role, "");

  home_post("/api/host/start");
  const std::string link = home_link();

  EXPECT_EQ(post("/api/pair/incoming", util::dump_compact(Json{{"link", link}}))["pending"]["id"], home_id);
  // Member names match without regard to letter case.
  const auto done = post("/api/pair/confirm", util::dump_compact(Json{{"LINK", link}, {"Name", "  "}}));
  const auto& jp = done["justPaired"];
  EXPECT_EQ(jp["id"], home_id);
  EXPECT_EQ(jp["name"], "Home 3");
  EXPECT_FALSE(jp["addrs"].empty());
  EXPECT_FALSE(jp.contains("legacy"));
  EXPECT_TRUE(done["pending"].is_null()) << "a successful confirm clears the pending link";
  const auto s = app->st().get();
  EXPECT_EQ(s.selected, home_id);
  EXPECT_EQ(s.role, "remote");
  ASSERT_EQ(s.hosts.size(), 3u);
  EXPECT_EQ(s.hosts.back().name, "Home 3");
  const std::string added = s.hosts.back().added;
  // The last line of the pairing; the home check that the answering state started may
  // log its connection after it.
  const auto paired_logs = app->logs();
  const auto last_line =
      std::find_if(paired_logs.rbegin(), paired_logs.rend(), [](const LogLine& l) { return l.key != "ev.connected"; });
  ASSERT_NE(last_line, paired_logs.rend());
  EXPECT_EQ(last_line->key, "ev.paired");

  auto dial = app->target("");
  ASSERT_TRUE(dial) << dial.error().message();
  EXPECT_EQ(dial->id.to_base58(), home_id);
  EXPECT_FALSE(dial->addrs.empty());

  // The home has the device and a notice for it (the node reports it on a task of its
  // own); acknowledging drops the notice.
  ASSERT_TRUE(util::testing::eventually([&] { return !home.app->notices().empty(); }));
  const auto hs = home_post("/api/state");
  ASSERT_EQ(hs["notices"].size(), 1u) << hs["notices"].dump();
  EXPECT_EQ(hs["notices"][0]["id"], remote_id);
  EXPECT_TRUE(home_post("/api/devices/ack", id_body(remote_id))["notices"].empty());

  // A second pairing with a blank name keeps the saved name and time.
  const std::string link2 = home_link();
  ASSERT_NE(link2, link);
  const auto again = post("/api/pair/confirm", util::dump_compact(Json{{"link", link2}, {"name", ""}}));
  EXPECT_EQ(again["justPaired"]["name"], "Home 3");
  EXPECT_EQ(again["justPaired"]["added"], added);
  EXPECT_EQ(app->st().get().hosts.size(), 3u);

  // Messages go to the selected home, or to the one named.
  EXPECT_EQ(post("/api/send/message", R"({"Text":"hello"})")["reply"], "FERNHOLD_OK: received 'hello'");
  EXPECT_TRUE(post("/api/send/message", util::dump_compact(Json{{"id", home_id}, {"text", "x"}})).contains("reply"));
  EXPECT_EQ(post("/api/send/message", R"({"id":"nope","text":"x"})", 400)["code"], "err.nohost");
  EXPECT_EQ(post("/api/send/message", R"({"text":"  "})", 400)["code"], "err.empty");
  EXPECT_EQ(post("/api/send/message", "[", 400)["code"], "err.send");

  // The home removes the device.
  EXPECT_EQ(home.app->node().list_paired().size(), 1u);
  home_post("/api/devices/remove", id_body(remote_id));
  EXPECT_TRUE(home.app->node().list_paired().empty());
  EXPECT_TRUE(home.app->notices().empty());

  // Selecting an unknown id is stored; nothing resolves then.
  EXPECT_EQ(post("/api/hosts/select", id_body("nope"))["selected"], "nope");
  auto none = app->target("");
  ASSERT_FALSE(none);
  EXPECT_EQ(user_code(none.error()), "err.nohost");
  EXPECT_EQ(none.error().message(), "no paired host selected");
  EXPECT_TRUE(app->target(home_id)) << "an explicit id still resolves";

  // Removing the selected home selects the first remaining one; the last leaves none.
  post("/api/hosts/select", id_body(home_id));
  EXPECT_EQ(post("/api/hosts/remove", id_body(home_id))["selected"], s.hosts[0].id);
  post("/api/hosts/remove", id_body(s.hosts[0].id));
  const auto last = post("/api/hosts/remove", id_body(s.hosts[1].id));
  EXPECT_EQ(last["selected"], "");
  EXPECT_TRUE(last["hosts"].empty());
  EXPECT_EQ(user_code(app->target("").error()), "err.nohost");
}

TEST_F(Flows, ConfirmFailuresKeepSettingsAndPendingLink) {
  home_post("/api/host/start");
  const std::string link = home_link();
  post("/api/pair/incoming", util::dump_compact(Json{{"link", link}}));
  ASSERT_TRUE(app->st().update([](settings::Settings& s) { s.role = "host"; }));

  // The home's code is replaced: the old link is refused by the home.
  const std::string fresh = home_link();
  const std::string own = "fernhold://pair?v=2&id=" + app->node().peer_id().to_base58() + "&t=abc";
  struct Case {
    const char* name;
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases{
      {"not json", "nope", "err.send"},
      {"link not text", R"({"link":5})", "err.send"},
      {"bad link", R"({"link":"fernhold://pair?v=2&id=garbage"})", "err.badpair"},
      {"own link", util::dump_compact(Json{{"link", own}}), "err.ownpair"},
      {"stale code", util::dump_compact(Json{{"link", link}, {"name", "x"}}), "err.r."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto j = post("/api/pair/confirm", c.body, 400);
    EXPECT_TRUE(j["code"].get<std::string>().starts_with(c.code)) << j.dump();
  }
  const auto s = app->st().get();
  EXPECT_TRUE(s.hosts.empty());
  EXPECT_EQ(s.selected, "");
  EXPECT_EQ(s.role, "host");
  ASSERT_TRUE(app->pending());
  EXPECT_EQ(app->pending()->link, link);
  EXPECT_EQ(app->logs().back().key, "ev.pairfail");

  // Dismissing clears the pending link.
  EXPECT_TRUE(post("/api/pair/dismiss")["pending"].is_null());

  // A good link now pairs and leaves the role "host".
  post("/api/pair/confirm", util::dump_compact(Json{{"link", fresh}, {"name", " Den "}}));
  EXPECT_EQ(app->st().get().role, "host");
  EXPECT_EQ(app->st().get().hosts.at(0).name, "Den");
}

TEST_F(Flows, DeviceRoutesIgnoreBadBodies) {
  for (const char* path : {"/api/devices/remove", "/api/devices/ack", "/api/hosts/select", "/api/hosts/remove"}) {
    SCOPED_TRACE(path);
    post(path, "not json");
  }
  EXPECT_EQ(app->st().get().selected, "");
}

}  // namespace
}  // namespace kb::app
