// A running application with its local API server on a free port, and a raw HTTP
// client for it, for tests that talk to the server as a browser would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/server/ui_server.hpp"
#include "app/testing/fake_firewall.hpp"
#include "internal/node/testing/local_peers.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/winutil/testing/fake_platform.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app::test_support {

struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
};

// Sends `raw` as it is, ends its side of the connection, and reads answers until the
// server closes it. Ending the side at once spares the server's wait for the rest of a
// body it refused.
inline std::vector<RawAnswer> exchange(int port, const std::string& raw) {
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(raw), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string in;
  boost::asio::read(s, boost::asio::dynamic_buffer(in), ec);
  std::vector<RawAnswer> out;
  std::string_view rest(in);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    RawAnswer a;
    std::string_view head = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    const auto first = head.find("\r\n");
    a.status = std::stoi(std::string(head.substr(9, 3)));
    head.remove_prefix(first == std::string_view::npos ? head.size() : first + 2);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    }
    const std::size_t len = std::stoul("0" + a.header("Content-Length"));
    a.body = std::string(rest.substr(0, len));
    rest.remove_prefix(std::min(len, rest.size()));
    out.push_back(std::move(a));
  }
  return out;
}

struct ApiServer : testing::Test {
  winutil::test_support::TempDir dir;
  winutil::FakePlatform platform;
  FakeFirewall firewall;  // what the firewall routes run
  asio::io_context io;
  util::WorkerPool workers{2};  // after io: shut down before it goes
  std::optional<util::testing::IoThreads> threads;
  std::shared_ptr<App> app;
  std::unique_ptr<UiServer> server;
  std::shared_ptr<Router> router;
  bool started = false;
  node::ShareClientTimes share_times;  // of the application's transfers
  ctl::Options ctl_options;            // of the application's device control
  HomeNet::Sources home_net_sources;   // of its home-network state (unset: the system's)
  DeviceAccess device_access;          // how its device routes reach devices (unset: the real ways)

  // Lets a test put files into the data folder before the application reads them. A
  // failure or skip there ends the set-up.
  virtual void before_app() {}
  // The application's data folder.
  virtual std::filesystem::path data_dir() { return dir.path(); }
  // The P2P port of the application about to be built; tests that start sharing while
  // others run pick a free one.
  virtual int p2p_port() { return 4001; }
  // Self-update's seams for the application about to be built.
  virtual void update_options(UpdaterOptions&) {}

  void SetUp() override {
    before_app();
    if (IsSkipped() || HasFatalFailure()) return;
    threads.emplace(io, 2);
    AppOptions opt{data_dir(), p2p_port(), io.get_executor(), &platform, {}, &workers, share_times, firewall.system()};
    update_options(opt.update);
    opt.ctl = ctl_options;
    opt.home_net = home_net_sources;
    opt.devices = device_access;
    opt.bootstrap.emplace();
    auto made = new_app(std::move(opt));
    ASSERT_TRUE(made) << made.error().message();
    app = *made;
    ASSERT_NO_FATAL_FAILURE(node::testing::expect_only_local_peers(app->node()));
    auto opened = UiServer::open(io.get_executor(), 0);
    ASSERT_TRUE(opened) << opened.error().message();
    server = std::move(*opened);
    app->set_ui_port(server->port());
    router = routes(*app);
  }
  void TearDown() override {
    if (server && started) server->shutdown();
    if (app) app->transfers().stop();
    if (app) app->node().close();
    workers.shutdown();  // while the io_context runs: see Home::close
    // The nodes' coroutines end on their own once closed; one cut short while it waits
    // would keep what it holds for good.
    if (threads) threads->wind_down(std::chrono::seconds(5));
  }

  int port() {
    if (!started) {
      started = true;
      auto r = router;
      server->start([r](Request& q, Response& s) { return r->serve(q, s); });
    }
    return server->port();
  }
  std::string host() { return "127.0.0.1:" + std::to_string(port()); }

  // One request with Connection: close; `extra` holds more header lines ("Name: value\r\n").
  RawAnswer request(const std::string& method, const std::string& target, const std::string& extra = "",
                    const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\n" + extra;
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    auto answers = exchange(port(), raw);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? RawAnswer{} : answers.front();
  }
  // With the right Host and token.
  RawAnswer api(const std::string& method, const std::string& target, const std::string& body = "") {
    const std::string extra = "Host: " + host() + "\r\nX-Kitebarrow-Token: " + app->token() + "\r\n";
    return request(method, target, extra, body);
  }
};

}  // namespace kb::app::test_support
