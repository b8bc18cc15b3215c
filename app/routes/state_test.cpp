#include "app/routes/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/testing/api_server.hpp"
#include "internal/util/sys/files.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace kb::app {
namespace {

using node::testing::probe;
using util::Json;

// The keys of the state and their JSON types ("|" joins the types a key may have).
const std::vector<std::pair<std::string, std::string>> kStateKeys{
    {"addrs", "array|null"},  {"advertising", "boolean"}, {"androidUrl", "string"}, {"dataDir", "string"},
    {"deviceName", "string"}, {"devices", "array"},       {"direct", "object"},     {"downloadDir", "string"},
    {"firewall", "object"},   {"homes", "array"},         {"hosts", "array"},       {"lang", "string"},
    {"langs", "array"},       {"log", "array|null"},      {"maxFileMB", "number"},  {"maxFileOpts", "array"},
    {"messages", "array"},    {"msgUnread", "number"},    {"notices", "array"},     {"pairSecs", "number"},
    {"pairUri", "string"},    {"pairing", "boolean"},     {"peerId", "string"},     {"pending", "object|null"},
    {"platform", "string"},   {"port", "number"},         {"privacyUrl", "string"}, {"recvCount", "number"},
    {"recvDir", "string"},    {"relays", "string"},       {"relaysEnv", "boolean"}, {"role", "string"},
    {"running", "boolean"},   {"selected", "string"},     {"setupDone", "boolean"}, {"shares", "array"},
    {"sort", "string"},       {"theme", "string"},        {"transfers", "array"},   {"update", "object"},
    {"version", "string"},    {"view", "string"},
};

constexpr const char* kDevA = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
constexpr const char* kDevB = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

struct StateApi : test_support::ApiServer {
  void before_app() override {
    // Written newest first: the state lists the oldest pairing first.
    ASSERT_TRUE(util::write_file(dir.path() / "paired_peers.json",
                                 std::string("[{\"id\":\"") + kDevB +
                                     "\",\"name\":\"B\",\"added\":200,\"last_seen\":0," +
                                     "\"inbox\":false,\"grants\":{\"s1\":\"rw\"}},{\"id\":\"" + kDevA +
                                     "\",\"name\":\"A\",\"added\":100,\"last_seen\":150}]"));
  }
  Json get_state() {
    const auto a = api("GET", "/api/state");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.ends_with("}\n"));
    auto j = util::parse_json(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : Json();
  }
};

TEST_F(StateApi, KeysInByteOrderWithTheirTypes) {
  app->logev("info", "ev.test", {{"name", "<b>"}}, "hello %s", "<b>");
  const auto a = api("GET", "/api/state");
  EXPECT_NE(a.body.find("\\u003cb\\u003e"), std::string::npos);  // "<" and ">" never raw
  const Json s = *util::parse_json(a.body);
  ASSERT_TRUE(s.is_object());
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want;
  for (const auto& [k, type] : kStateKeys) want.push_back(k);
  EXPECT_EQ(keys, want);
  for (const auto& [k, type] : kStateKeys) {
    SCOPED_TRACE(k);
    const std::string got = s[k].type_name();
    EXPECT_NE(("|" + type + "|").find("|" + got + "|"), std::string::npos) << got;
  }
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["version"], "0.4.8-test");
  EXPECT_EQ(s["recvCount"], 0);
  EXPECT_EQ(s["peerId"], app->node().peer_id().to_base58());
  EXPECT_EQ(s["port"], 4001);
  EXPECT_EQ(s["maxFileOpts"], Json::parse("[100,500,2048,4096,10240]"));
  EXPECT_EQ(s["langs"][1], Json::parse(R"({"code":"fi","name":"Suomi"})"));
  EXPECT_EQ(s["log"].back()["text"], "hello <b>");
  EXPECT_EQ(s["hosts"], Json::array());
  EXPECT_EQ(s["homes"], Json::array());
  EXPECT_EQ(s["notices"], Json::array());
  // The value form for callers that nest the state equals the text form.
  EXPECT_EQ(to_json(state(*app)).dump(), util::parse_json(to_text(state(*app)))->dump());
}

TEST_F(StateApi, SharingOffAndNoPairingCode) {
  const Json s = get_state();
  EXPECT_TRUE(s["addrs"].is_null());
  EXPECT_FALSE(s["running"]);
  EXPECT_FALSE(s["pairing"]);
  EXPECT_EQ(s["pairSecs"], 0);
  EXPECT_EQ(s["pairUri"], "");
  EXPECT_TRUE(s["pending"].is_null());
}

TEST_F(StateApi, DevicesOldestFirstWithGrantsAlwaysAnObject) {
  const Json d = get_state()["devices"];
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].dump(),
            Json::parse(std::string("{\"id\":\"") + kDevA +
                        "\",\"name\":\"A\",\"added\":100,\"last_seen\":150,\"grants\":{},\"online\":false}")
                .dump());
  EXPECT_EQ(d[1]["inbox"], false);
  EXPECT_EQ(d[1]["grants"], Json::parse(R"({"s1":"rw"})"));
  EXPECT_FALSE(d[1].contains("via"));
  EXPECT_FALSE(d[1].contains("rtt"));
}

// The device list and the log are kept encoded between answers; each answer still shows
// every change made since the one before.
TEST_F(StateApi, DevicesAndLogFollowEachChange) {
  (void)get_state();
  probe(app->node()).paired().touch(kDevA);
  const Json touched = get_state();
  EXPECT_NE(touched["devices"][0]["last_seen"], 150) << "the touch moves last_seen";
  ASSERT_TRUE(app->node().remove_paired(kDevB));
  EXPECT_EQ(get_state()["devices"].size(), 1u);

  app->logev("info", "", {}, "first");
  const Json one = get_state()["log"];
  app->logev("info", "", {}, "second");
  const Json two = get_state()["log"];
  ASSERT_EQ(two.size(), one.size() + 1);
  EXPECT_EQ(two.back()["text"], "second");
}

TEST_F(StateApi, SettingsValuesAndPendingLink) {
  ASSERT_TRUE(app->st().update([](settings::Settings& s) {
    s.max_file_mb = 1000;
    s.hosts.push_back({"id1", "Home", {"/ip4/1.2.3.4/tcp/1"}, "2024-01-02T03:04:05Z", true, 0});
    s.update_every = "";
  }));
  const std::string link = "fernhold://pair?v=2&id=" + std::string(kDevA) + "&t=abc";
  ASSERT_TRUE(app->set_pending(link));
  const Json s = get_state();
  EXPECT_EQ(s["maxFileMB"], 2048);
  EXPECT_EQ(
      s["hosts"][0].dump(),
      R"({"id":"id1","name":"Home","addrs":["/ip4/1.2.3.4/tcp/1"],"added":"2024-01-02T03:04:05Z","legacy":true})");
  EXPECT_EQ(s["pending"].dump(),
            Json::parse("{\"link\":\"" + link + "\",\"id\":\"" + kDevA + "\",\"hasToken\":true}").dump());
  EXPECT_EQ(s["update"]["every"], "1h");
  EXPECT_EQ(s["firewall"]["status"], "checking");
}

TEST_F(StateApi, RelaysEnvNeedsText) {
  // The switches are read once, as the application starts: each value is read so here.
  const auto start_with = [&](const char* v) {
    ::setenv("FERNHOLD_RELAYS", v, 1);
    app->wan().set_switches(node::WanSwitches::from_env());
  };
  start_with("  \t ");
  EXPECT_FALSE(get_state()["relaysEnv"]);
  start_with(" /p2p/x ");
  EXPECT_TRUE(get_state()["relaysEnv"]);
  ::unsetenv("FERNHOLD_RELAYS");
}

TEST_F(StateApi, OnlyTheStateRouteCountsAsAPoll) {
  node::PairedDevice d;
  d.id = kDevA;
  (void)api("GET", "/api/ping");
  app->on_paired(d);  // nobody polled: the interface opens
  EXPECT_EQ(platform.calls("shellOpen").size(), 1u);
  (void)get_state();
  app->on_paired(d);
  EXPECT_EQ(platform.calls("shellOpen").size(), 1u);
}

TEST(StateValues, PairSecondsAndFileLimit) {
  EXPECT_EQ(pair_secs(4.5), 5);
  EXPECT_EQ(pair_secs(299.2), 300);
  EXPECT_EQ(pair_secs(300.0), 301);
  settings::Settings s;
  for (auto [in, want] : {std::pair{0, 2048}, {1000, 2048}, {500, 500}, {10240, 10240}}) {
    s.max_file_mb = in;
    EXPECT_EQ(max_file_mb(s), want) << in;
  }
}

TEST(StateValues, DeviceViewWhileSharing) {
  node::PairedDevice d{"id", "n", 1, 2, std::nullopt, {}};
  EXPECT_EQ(dev_view(d, {"relay", 42}, true).dump(),
            R"({"id":"id","name":"n","added":1,"last_seen":2,"grants":{},"online":true,"via":"relay","rtt":42})");
  EXPECT_EQ(dev_view(d, {"lan", 0}, true).dump(),
            R"({"id":"id","name":"n","added":1,"last_seen":2,"grants":{},"online":true,"via":"lan"})");
  EXPECT_EQ(dev_view(d, {"lan", 5}, false).dump(),
            R"({"id":"id","name":"n","added":1,"last_seen":2,"grants":{},"online":false})");
}

}  // namespace
}  // namespace kb::app
