// Two applications in one process, each with its own data folder, node and API server,
// driven through their local APIs: the fixture's application is the remote device, a
// second one the home.
#pragma once

#include <gtest/gtest.h>

#include "app/testing/api_server.hpp"
#include "internal/node/pairing/pairlink.hpp"
#include "internal/node/testing/ports.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/format.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace kb::app::test_support {

using util::Json;

using node::testing::unused_p2p_port;

// A second application with its own data folder and API server on the fixture's
// io_context.
struct Home {
  int port = unused_p2p_port();  // its P2P port
  winutil::test_support::TempDir dir;
  winutil::FakePlatform platform;
  util::WorkerPool workers{2};
  std::shared_ptr<App> app;
  std::unique_ptr<UiServer> server;
  std::shared_ptr<Router> router;
  ctl::Options ctl;           // its device control's seams, set before open
  HomeNet::Sources home_net;  // its home-network readings, set before open

  void open(asio::io_context& io) {
    AppOptions opt{dir.path(), port, io.get_executor(), &platform, {}, &workers, {}, {}, {}, ctl, home_net};
    opt.bootstrap.emplace();
    auto made = new_app(std::move(opt));
    ASSERT_TRUE(made) << made.error().message();
    app = *made;
    ASSERT_NO_FATAL_FAILURE(node::testing::expect_only_local_peers(app->node()));
    auto opened = UiServer::open(io.get_executor(), 0);
    ASSERT_TRUE(opened) << opened.error().message();
    server = std::move(*opened);
    app->set_ui_port(server->port());
    app->set_no_browser(true);
    router = routes(*app);
    auto r = router;
    server->start([r](Request& q, Response& s) { return r->serve(q, s); });
  }
  // Ends its work while the io_context still runs, so that what waits on the worker
  // pool resumes and lets go of the application.
  void close() {
    if (server) server->shutdown();
    if (app) app->transfers().stop();
    if (app) app->node().close();
    workers.shutdown();
  }
  RawAnswer api(const std::string& target, const std::string& body = "") {
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nX-Kitebarrow-Token: " + app->token() +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    auto answers = test_support::exchange(server->port(), raw);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? RawAnswer{} : answers.front();
  }
};

struct Flows : ApiServer {
  Home home;
  void SetUp() override {
    ApiServer::SetUp();
    home.open(io);
  }
  void TearDown() override {
    home.close();
    ApiServer::TearDown();
  }
  Json post(const std::string& target, const std::string& body = "", int status = 200) {
    const auto a = api("POST", target, body);
    EXPECT_EQ(a.status, status) << target << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  Json home_post(const std::string& target, const std::string& body = "", int status = 200) {
    const auto a = home.api(target, body);
    EXPECT_EQ(a.status, status) << target << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  // The home's link for its current code at its loopback address (the link of the state
  // carries only shareable addresses, and this test network has none).
  std::string home_link() {
    home_post("/api/pairing/start");
    const auto info = home.app->node().pairing_info();
    return node::build_pair_uri_v2(home.app->node().peer_id().to_base58(), info.code,
                                   {"/ip4/127.0.0.1/tcp/" + std::to_string(home.port)}, {});
  }
  // Pairs the remote device with the home (sharing on) under the name `name`.
  void pair_with_home(const std::string& name = "Den") {
    home_post("/api/host/start");
    post("/api/pair/confirm", util::dump_compact(Json{{"link", home_link()}, {"name", name}}));
  }
  static std::string id_body(const std::string& id) { return util::dump_compact(Json{{"id", id}}); }
  // Waits until neither the home nor this device counts a connection to the other: after
  // the home closed this device's, a request could otherwise still take the dying one.
  bool wait_unconnected() {
    const p2p::PeerId self = app->node().peer_id();
    const p2p::PeerId home_peer = home.app->node().peer_id();
    return util::testing::eventually([&] {
      auto h = node::testing::probe(home.app->node()).current_host();
      auto here = node::testing::probe(app->node()).current_host();
      return h && h->connectedness(self) != p2p::Connectedness::Connected && here &&
             here->connectedness(home_peer) != p2p::Connectedness::Connected;
    });
  }
};

}  // namespace kb::app::test_support
