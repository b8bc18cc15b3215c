#include "app/app.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/errs.hpp"
#include "internal/lan/identify/ident_cache.hpp"
#include "internal/node/testing/local_peers.hpp"
#include "internal/node/testing/peer_ids.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/winutil/testing/fake_platform.hpp"
#include "internal/winutil/testing/temp_dir.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace kb::app {
namespace {

using node::testing::probe;
using winutil::FakePlatform;
using winutil::test_support::TempDir;

struct AppFixture : testing::Test {
  TempDir dir;
  FakePlatform platform;
  asio::io_context io;
  util::WorkerPool workers{2};
  std::shared_ptr<App> app;

  void SetUp() override {
    AppOptions opt{dir.path(), 4001, io.get_executor(), &platform, {}, &workers};
    opt.bootstrap.emplace();
    auto made = new_app(std::move(opt));
    ASSERT_TRUE(made) << made.error().message();
    app = *made;
    ASSERT_NO_FATAL_FAILURE(node::testing::expect_only_local_peers(app->node()));
  }
  void TearDown() override {
    if (app) app->node().close();
  }
};

TEST_F(AppFixture, BuildsCompletedSettingsAndTheIdentityCachePath) {
  const auto s = app->st().get();
  EXPECT_EQ(s.lang, "en");
  EXPECT_EQ(s.recv_dir, (dir.path() / "received_files").string());
  EXPECT_EQ(s.device_name, "test-host");
  EXPECT_EQ(app->ident_cache_path(), dir.path() / "lan_ident.json");
  EXPECT_EQ(app->token().size(), 32u);
  // The cache every scan uses keeps its fingerprints in that file.
  lan::Collector scanned;
  lan::Device plug;
  plug.ip = "10.0.0.5";
  plug.fp = {"Shelly", "Shelly 1", "", "iot"};
  scanned.m[plug.ip] = plug;
  lan::shared_ident_cache().apply(scanned);
  EXPECT_TRUE(util::read_file(app->ident_cache_path()).value_or("").contains(R"("ip:10.0.0.5":{"brand":"Shelly")"));
}

// The node's DHT bootstrap list: the option's, the public one without it, and the test
// variable's in place of either (set and empty: none at all).
TEST(AppBootstrap, OptionReachesTheNodeAndTheTestVariableReplacesIt) {
  const auto local = p2p::parse_peer_addrs({"/ip4/127.0.0.1/tcp/4001/p2p/" + node::testing::peer(1)});
  ASSERT_TRUE(local);
  const auto local_text = "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + node::testing::peer(2);
  const auto from_env = p2p::parse_peer_addrs({local_text});
  ASSERT_TRUE(from_env);
  struct Case {
    std::string what;
    std::optional<std::vector<p2p::PeerAddrs>> option;
    std::optional<std::string> env;
    std::vector<p2p::PeerAddrs> want;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, p2p::default_bootstrap_peers()},
      {"the option", *local, std::nullopt, *local},
      {"the option and the variable", *local, local_text, *from_env},
      {"the option and an empty variable", *local, "", {}},
  };
  const char* saved = std::getenv("KBW_TEST_BOOTSTRAP");
  const std::optional<std::string> outer = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env) {
      ::setenv("KBW_TEST_BOOTSTRAP", c.env->c_str(), 1);
    } else {
      ::unsetenv("KBW_TEST_BOOTSTRAP");
    }
    TempDir dir;
    FakePlatform platform;
    asio::io_context io;
    util::WorkerPool workers{1};
    AppOptions opt{dir.path(), 4001, io.get_executor(), &platform, {}, &workers};
    opt.bootstrap = c.option;
    auto made = new_app(std::move(opt));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ((*made)->node().opt().bootstrap, c.want);
    (*made)->node().close();
  }
  if (outer) {
    ::setenv("KBW_TEST_BOOTSTRAP", outer->c_str(), 1);
  } else {
    ::unsetenv("KBW_TEST_BOOTSTRAP");
  }
}

TEST_F(AppFixture, NodeEventTextsPassUnchangedAndLogevFormats) {
  app->on_node_event(node::ev::Denied{"P", "100% done %s %d", *p2p::Multiaddr::parse("/ip4/10.0.0.2/tcp/1")});
  app->logev("info", "", {}, "%d files, %s", 3, "ok");
  const auto logs = app->logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].seq, 1);
  EXPECT_EQ(logs[0].text, "[DENY] unpaired peer P on 100% done %s %d (/ip4/10.0.0.2/tcp/1)");
  EXPECT_EQ(logs[0].kind, "warn");
  EXPECT_EQ(logs[0].key, "ev.denied");
  EXPECT_EQ(logs[0].vars, (node::Vars{{"peer", "P"}, {"id", "P"}}));
  EXPECT_EQ(logs[1].text, "3 files, ok");
}

// Paired devices reach this computer's device shares as soon as the application is
// made, before any route is built: the node's control function is the application's.
TEST_F(AppFixture, DeviceControlIsServedFromTheStart) {
  const node::ControlFunc control = probe(app->node()).control_func();
  ASSERT_TRUE(control);
  node::Share plug;
  plug.id = "d1";
  plug.ctl = "tasmota";
  auto answer = asio::co_spawn(io, control(plug, "{"), asio::use_future);
  while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  // A command that does not decode is the one failure the control function gives.
  EXPECT_FALSE(answer.get());
}

TEST_F(AppFixture, PickerMessagesReachTheLog) {
  platform.answer([](winutil::FakeAnswers& a) { a.picked = "/home/u/in"; });
  (void)platform.pick_folder("", "title");
  ASSERT_FALSE(app->logs().empty());
  EXPECT_EQ(app->logs().back().text, "[PICK] result path=\"/home/u/in\"");
  EXPECT_EQ(app->logs().back().kind, "info");
}

TEST_F(AppFixture, PendingLinkRefusals) {
  auto bad = app->set_pending("fernhold://pair?v=2&id=nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(user_code(bad.error()), "err.badpair");

  auto own = app->set_pending("fernhold://pair?v=2&id=" + app->node().peer_id().to_base58());
  ASSERT_FALSE(own);
  EXPECT_EQ(user_code(own.error()), "err.ownpair");
  EXPECT_EQ(own.error().message(), "own pairing link");
  EXPECT_FALSE(app->pending());
}

TEST_F(AppFixture, PairingNoticesKeepTheNewest20AndOpenTheInterfaceWhenNotPolled) {
  app->set_ui_port(5555);
  for (int i = 1; i <= 21; ++i) {
    node::PairedDevice d;
    d.id = "id" + std::to_string(i);
    app->on_paired(d);
  }
  const auto notices = app->notices();
  ASSERT_EQ(notices.size(), kMaxNotices);
  EXPECT_EQ(notices.front().id, "id2");
  // Never polled: every pairing opened the interface.
  EXPECT_EQ(platform.calls("shellOpen").size(), 21u);
  EXPECT_EQ(platform.calls("shellOpen")[0].args.at(0), "http://127.0.0.1:5555/?t=" + app->token());

  platform.clear_calls();
  app->mark_polled();
  app->on_paired(node::PairedDevice{});
  EXPECT_TRUE(platform.calls("shellOpen").empty());
}

// An application whose wall clock the test moves.
struct ClockedApp : testing::Test {
  TempDir dir;
  FakePlatform platform;
  asio::io_context io;
  util::WorkerPool workers{2};
  std::shared_ptr<App> app;
  std::chrono::system_clock::time_point t = std::chrono::system_clock::from_time_t(1'700'000'000);

  void SetUp() override {
    AppOptions opt{dir.path(), 4001, io.get_executor(), &platform, [this] { return t; }, &workers};
    opt.bootstrap.emplace();
    auto made = new_app(std::move(opt));
    ASSERT_TRUE(made) << made.error().message();
    app = *made;
    ASSERT_NO_FATAL_FAILURE(node::testing::expect_only_local_peers(app->node()));
    app->set_ui_port(5555);
  }
  void TearDown() override {
    if (app) app->node().close();
  }
};

TEST_F(ClockedApp, InterfaceOpensOnlyWhenTheLastPollIsMoreThanFiveSecondsOld) {
  using namespace std::chrono_literals;
  node::PairedDevice d;
  d.id = "dev";
  d.name = "Phone";
  struct Case {
    const char* name;
    std::chrono::milliseconds since_poll;
    bool no_browser;
    bool opens;
  };
  for (const auto& c : {Case{"polled 5 s ago", 5000ms, false, false}, Case{"polled 5.1 s ago", 5100ms, false, true},
                        Case{"no-browser", 60000ms, true, false}}) {
    SCOPED_TRACE(c.name);
    platform.clear_calls();
    app->set_no_browser(c.no_browser);
    app->mark_polled();
    t += c.since_poll;
    app->on_paired(d);
    EXPECT_EQ(platform.calls("shellOpen").size(), c.opens ? 1u : 0u);
  }
  const auto notices = app->notices();
  ASSERT_EQ(notices.size(), 3u);
  // The time of day as hours and minutes.
  const std::string want = util::local_clock_text(t).substr(0, 5);
  EXPECT_EQ(notices.back().time, want);
  EXPECT_EQ(notices.back().time.size(), 5u);
  EXPECT_EQ(notices.back().name, "Phone");

  // Acknowledging drops every notice of the device, keeping the others in order.
  node::PairedDevice other;
  other.id = "other";
  app->on_paired(other);
  app->on_paired(d);
  app->ack_notice("dev");
  ASSERT_EQ(app->notices().size(), 1u);
  EXPECT_EQ(app->notices()[0].id, "other");
}

TEST_F(AppFixture, AutostartOnlyForAHomeThatWasSharing) {
  app->autostart();  // no role: nothing starts
  EXPECT_FALSE(app->node().running());
}

}  // namespace
}  // namespace kb::app
