#include "app/routes/devices/dev_routes.hpp"

#include <gtest/gtest.h>

#include "app/testing/two_apps.hpp"
#include "internal/httpc/testing/test_server.hpp"
#include "internal/node/errors.hpp"
#include "internal/util/testing/waiter.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace kb::app {
namespace {

using httpc::testing::Answer;
using httpc::testing::Seen;
using httpc::testing::TestServer;
using node::testing::probe;
using test_support::RawAnswer;
using util::Json;

Answer device_page(const Seen& s) {
  if (s.path() == "/snap.jpg") return Answer{200, "jpegbytes", {{"Content-Type", "image/jpeg"}}};
  if (s.path() == "/auth.jpg") return Answer{401, "", {{"WWW-Authenticate", "Basic"}}};
  if (s.path() == "/live.mjpg")
    return Answer{200, "--f\r\n", {{"Content-Type", "Multipart/X-Mixed-Replace; boundary=f"}}};
  return Answer{200, "device page " + s.header("Host")};
}

// A request through a local proxy with its cookie, as the browser sends it after login.
RawAnswer through_proxy(int port, const std::string& path, const std::string& cookie) {
  return test_support::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                          "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n")
      .at(0);
}

// The proxy's port and its cookie from a login address "http://127.0.0.1:P/__kbw/login?k=K&next=...".
std::pair<int, std::string> login_of(const std::string& url) {
  const auto colon = url.find(':', 7);
  const int port = std::stoi(url.substr(colon + 1));
  const auto k = url.find("k=") + 2;
  return {port, "kbw_k" + std::to_string(port) + "=" + url.substr(k, url.find('&', k) - k)};
}

// This computer's device shares sit at home-network addresses; every own dial goes to
// the fake device on loopback instead, or nowhere for the address 10.77.0.9.
class DevRoutes : public test_support::ApiServer {
 protected:
  void before_app() override {
    fake.emplace(io.get_executor(), device_page);
    device_access.now = [this] { return Clock::time_point(Clock::duration(clock->load())); };
    device_access.own_dial = [this](std::string ip, std::uint16_t port) {
      dialled.push_back(ip + ":" + std::to_string(port));
      return devproxy::tcp_dial("127.0.0.1", ip == "10.77.0.9" ? dead_port() : fake->port());
    };
  }
  static std::uint16_t dead_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    return gone.local_endpoint().port();
  }
  std::string add(const std::string& addr, std::vector<int> ports, int web, const std::string& snap = "",
                  const std::string& rtsp = "") {
    node::DeviceSpec spec;
    spec.name = "cam";
    spec.subtype = "camera";
    spec.addr = addr;
    spec.ports = std::move(ports);
    spec.web = web;
    spec.snap = snap;
    spec.rtsp = rtsp;
    auto s = app->node().add_device(spec);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->id : std::string();
  }
  Json post(const std::string& target, const Json& body, int status = 200) {
    const auto a = api("POST", target, util::dump_compact(body));
    EXPECT_EQ(a.status, status) << target << " " << body << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  bool logged(std::string_view text) {
    for (const auto& l : app->logs()) {
      if (l.text == text) return true;
    }
    return false;
  }
  void TearDown() override {
    // The fake's end runs on the io_context: before the threads wind down.
    if (app) app->devp().close("");
    fake.reset();
    ApiServer::TearDown();
  }
  void advance(std::chrono::minutes m) { *clock += std::chrono::duration_cast<Clock::duration>(m).count(); }

  std::optional<TestServer> fake;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(0);
  std::vector<std::string> dialled;
};

TEST_F(DevRoutes, OpensAnOwnDevicePageThroughOneCachedProxy) {
  const std::string id = add("10.77.0.5", {80, 554}, 80, "/snap.jpg", "/live");
  const Json first = post("/api/dev/open", {{"s", id}, {"path", "/setup"}, {"open", true}});
  const Json again = post("/api/dev/open", {{"S", id}, {"MODE", "other"}});
  const std::string url = first["url"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << first;
  EXPECT_NE(url.find("/__kbw/login?k="), std::string::npos);
  EXPECT_TRUE(url.ends_with("&next=%2Fsetup")) << url;
  EXPECT_EQ(login_of(again["url"]), login_of(url)) << "the same device and port share one proxy";
  EXPECT_EQ(app->devp().size(), 1u);
  EXPECT_TRUE(app->devp().janitor_running());
  // Only the first request asked to open the page.
  const auto opened = platform.calls("shellOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args.at(0), url);
  EXPECT_TRUE(logged("[DEV] open  " + id + " port 80 (own)")) << "the mode as sent";
  EXPECT_TRUE(logged("[DEV] open other " + id + " port 80 (own)"));
  // The probe and the proxy both dial the share's address.
  EXPECT_EQ(dialled.front(), "10.77.0.5:80");

  const auto [port, cookie] = login_of(url);
  const auto page = through_proxy(port, "/", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "device page 10.77.0.5") << "an own device sees its own address as Host";
  EXPECT_EQ(through_proxy(port, "/", "kbw_k1=x").status, 403);
}

TEST_F(DevRoutes, RtspGetsAForwarderBesideTheWebProxyAndSnapTellsThePictureKind) {
  const std::string id = add("10.77.0.5", {80, 554}, 80, "/snap.jpg", "/live");
  const Json rtsp = post("/api/dev/open", {{"s", id}, {"mode", "rtsp"}});
  const int fport = rtsp["port"];
  EXPECT_GE(fport, 48200);
  EXPECT_LT(fport, 49200);
  EXPECT_EQ(rtsp["url"], "rtsp://127.0.0.1:" + std::to_string(fport) + "/live");
  const Json other = post("/api/dev/open", {{"s", id}, {"mode", "rtsp"}, {"path", "/sub?ch=2"}});
  EXPECT_EQ(other["url"], "rtsp://127.0.0.1:" + std::to_string(fport) + "/sub?ch=2");
  const Json named = post("/api/dev/open", {{"s", id}, {"mode", "rtsp"}, {"port", 554}});
  EXPECT_EQ(named["port"], fport) << "the stream port named outright";

  struct Case {
    std::string path, kind;
  } cases[] = {{"", "jpeg"}, {"/auth.jpg", "auth"}, {"/live.mjpg", "mjpeg"}};
  for (const auto& c : cases) {
    const Json snap = post("/api/dev/open", {{"s", id}, {"mode", "snap"}, {"path", c.path}});
    EXPECT_EQ(snap["kind"], c.kind) << c.path;
    const std::string u = snap["url"];
    EXPECT_NE(u.find((c.path.empty() ? "/snap.jpg" : c.path) + "?__kbw="), std::string::npos) << u;
    EXPECT_NE(snap["page"].get<std::string>().find("&next=%2F"), std::string::npos);
  }
  EXPECT_EQ(app->devp().size(), 2u) << "one HTTP proxy and one forwarder";

  const std::string bare = add("10.77.0.6", {80}, 80);
  const Json nosnap = post("/api/dev/open", {{"s", bare}, {"mode", "snap"}}, 400);
  EXPECT_EQ(nosnap["code"], "err.dev.nosnap");
  EXPECT_EQ(app->devp().size(), 3u) << "the web proxy stays";
}

TEST_F(DevRoutes, RefusalsChangeNothing) {
  const std::string id = add("10.77.0.5", {80}, 80);
  const std::string away = add("10.77.0.9", {80}, 80);
  // A forwarder takes no key: only the stream port may get one, never the web page.
  const std::string cam = add("10.77.0.7", {80, 554, 8080}, 80);
  struct Case {
    std::string body;
    std::string code;
  } cases[] = {
      {R"({"s":"d_nothere0"})", "err.s.forbidden"},
      {R"({"s":")" + id + R"(","port":81})", "err.dev.noport"},
      {R"({"s":")" + id + R"(","mode":"rtsp"})", "err.dev.noport"},
      {R"({"s":")" + cam + R"(","mode":"rtsp","port":80})", "err.dev.noport"},
      {R"({"s":")" + cam + R"(","mode":"rtsp","port":8080})", "err.dev.noport"},
      {R"({"s":")" + away + R"("})", "err.dev.unreached"},
      {R"({"s":")" + id + R"(","port":"80"})", "err.generic"},
      {R"({"s":")" + id + R"(","open":1})", "err.generic"},
      {R"({"s":")" + id + R"(")", "err.generic"},
      {R"(["s"])", "err.generic"},
      {R"({"h":"12D3KooWnothere","s":")" + id + R"("})", "err.s.forbidden"},
  };
  for (const auto& c : cases) {
    const auto a = api("POST", "/api/dev/open", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(Json::parse(a.body, nullptr, false)["code"], c.code) << c.body << ": " << a.body;
  }
  EXPECT_EQ(app->devp().size(), 0u);
  const auto shared = api("POST", "/api/dev/open", R"({"h":"12D3KooWnothere","s":")" + id + R"("})");
  EXPECT_EQ(Json::parse(shared.body, nullptr, false)["error"], "device not shared with this computer");
  const auto big = api("POST", "/api/dev/open", R"({"s":")" + id + R"(","path":")" + std::string(1 << 20, 'a') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(app->devp().size(), 0u);
}

TEST_F(DevRoutes, AddsAndUpdatesDeviceSharesAndClosesTheirProxies) {
  const Json added = post("/api/shares/device", {{"name", "Cam"},
                                                 {"IP", "10.77.0.5"},
                                                 {"subtype", "camera"},
                                                 {"ports", {80, 554}},
                                                 {"web", 80},
                                                 {"snap", "/snap.jpg"}});
  const std::string id = added["added"];
  ASSERT_FALSE(id.empty()) << added;
  EXPECT_EQ(app->home_net().file().devices.count(id), 1u) << "a new device share is learnt";
  const auto share = probe(app->node()).shares().get(id);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->ports, (std::vector<int>{80, 554}));

  const Json opened = post("/api/dev/open", {{"s", id}});
  const Json rtsp = post("/api/dev/open", {{"s", id}, {"mode", "rtsp"}});
  EXPECT_EQ(app->devp().size(), 2u);
  const auto before = login_of(opened["url"]);

  struct Bad {
    Json body;
    std::string code;
  } bad[] = {
      {{{"name", "x"}, {"ip", "10.77.0.7"}, {"subtype", "web"}}, "err.dev.ports"},
      {{{"name", "x"}, {"ip", "10.77.0.7"}, {"subtype", "web"}, {"ports", {80}}, {"ctl", "toaster"}}, "err.dev.ports"},
      {{{"name", "x"}, {"ip", "8.8.8.8"}, {"subtype", "web"}, {"ports", {80}}}, "err.deviceip"},
      {{{"name", "x"}, {"ip", "10.77.0.7"}, {"subtype", "fridge"}, {"ports", {80}}}, "err.deviceip"},
      {{{"id", id}, {"name", "x"}, {"subtype", "fridge"}, {"ports", {80}}}, "err.dev.ports"},
      {{{"id", id}, {"name", "x"}, {"subtype", "camera"}, {"ports", "80"}}, "err.generic"},
      {{{"id", id}, {"name", "x"}, {"subtype", "camera"}, {"ports", {80}}, {"tls", "yes"}}, "err.generic"},
  };
  const auto shares_before = app->node().list_shares();
  for (const auto& b : bad) {
    const Json got = post("/api/shares/device", b.body, 400);
    EXPECT_EQ(got.value("code", ""), b.code) << b.body;
  }
  EXPECT_EQ(app->node().list_shares(), shares_before) << "no refused body changed a share";
  EXPECT_EQ(app->devp().size(), 2u) << "a refused update leaves the proxies";

  const Json updated =
      post("/api/shares/device", {{"id", id}, {"name", "Cam"}, {"subtype", "camera"}, {"ports", {80}}, {"web", 80}});
  EXPECT_FALSE(updated.contains("added"));
  EXPECT_EQ(probe(app->node()).shares().get(id)->ports, (std::vector<int>{80}));
  EXPECT_EQ(app->devp().size(), 0u) << "the update closed both proxies";
  const auto after = login_of(post("/api/dev/open", {{"s", id}})["url"]);
  EXPECT_EQ(after.first, before.first) << "the same port again";
  EXPECT_NE(after.second, before.second) << "with a new key";
  EXPECT_EQ(through_proxy(before.first, "/", before.second).status, 403);
  (void)rtsp;
}

TEST_F(DevRoutes, ShareAndHomeRemovalsCloseTheirProxies) {
  const std::string a = add("10.77.0.5", {80}, 80);
  const std::string b = add("10.77.0.6", {80}, 80);
  post("/api/dev/open", {{"s", a}});
  post("/api/dev/open", {{"s", b}});
  ASSERT_EQ(app->devp().size(), 2u);
  post("/api/shares/remove", {{"id", a}});
  EXPECT_EQ(app->devp().size(), 1u);
  // A prefix matches whole key parts only: it ends at "|".
  app->devp().close("own|" + b.substr(0, 4));
  EXPECT_EQ(app->devp().size(), 1u);
  // A home's removal closes by its id as the prefix.
  post("/api/hosts/remove", {{"id", "own|" + b}});
  EXPECT_EQ(app->devp().size(), 0u);
}

TEST_F(DevRoutes, JanitorClosesProxiesIdleOverThirtyMinutes) {
  const std::string id = add("10.77.0.5", {80, 554}, 80);
  const Json web = post("/api/dev/open", {{"s", id}});
  post("/api/dev/open", {{"s", id}, {"mode", "rtsp"}});
  const auto [port, cookie] = login_of(web["url"]);
  advance(std::chrono::minutes(20));
  EXPECT_EQ(through_proxy(port, "/", cookie).status, 200);  // the web proxy was used at minute 20
  advance(std::chrono::minutes(11));
  app->devp().sweep();
  EXPECT_EQ(app->devp().size(), 1u) << "the forwarder, idle for 31 minutes, went first";
  advance(std::chrono::minutes(19));
  app->devp().sweep();
  EXPECT_EQ(app->devp().size(), 1u);
  advance(std::chrono::minutes(2));
  app->devp().sweep();
  EXPECT_EQ(app->devp().size(), 0u);
}

TEST(DevProxyCache, JanitorStartsWithTheFirstCloseAndKeepsOneProxyPerKey) {
  asio::io_context io;
  util::testing::IoThreads threads(io, 2);
  int texts = 0;
  auto cache = DevProxies::make({io.get_executor(), {}, [&texts] {
                                   ++texts;
                                   return devproxy::Texts{};
                                 }});
  EXPECT_FALSE(cache->janitor_running());
  cache->close("");
  EXPECT_TRUE(cache->janitor_running());
  const auto dial = devproxy::tcp_dial("127.0.0.1", 9);
  auto a = cache->get("h1|d_a|80", "device:80", false, false, true, dial);
  auto b = cache->get("h1|d_a|80", "other:81", true, false, false, dial);
  auto c = cache->get("h10|d_a|80", "device:80", false, false, true, dial);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->http, b->http);
  EXPECT_NE(a->http, c->http);
  EXPECT_EQ(texts, 2) << "texts are read only when a proxy starts";
  cache->close("h1");
  EXPECT_EQ(cache->size(), 1u);
  cache->close("");
  EXPECT_EQ(cache->size(), 0u);
  cache.reset();
  threads.wind_down(std::chrono::seconds(5));
}

// A paired home's device, reached through the home: the fixture is the remote device.
struct RemoteDevice : test_support::Flows {
  std::string home_id, cam;
  std::optional<TestServer> fake;
  std::mutex mu;
  std::vector<std::string> tunnels;  // "<share>:<port>"

  void before_app() override {
    fake.emplace(io.get_executor(), device_page);
    device_access.tunnel = [this](util::Cancel*, node::PeerAddrs home, int port,
                                  std::string share) -> Task<Result<devproxy::ConnPtr>> {
      {
        std::lock_guard lk(mu);
        tunnels.push_back(share + ":" + std::to_string(port));
      }
      EXPECT_EQ(home.id.to_base58(), home_id);
      if (port == 8443) co_return fail(node::ShareError{"forbidden", "not allowed"}.to_error());
      auto dial = devproxy::tcp_dial("127.0.0.1", fake->port());
      co_return co_await dial(nullptr);
    };
  }
  void TearDown() override {
    if (app) app->devp().close("");
    fake.reset();
    Flows::TearDown();
  }
  void SetUp() override {
    Flows::SetUp();
    if (HasFatalFailure()) return;
    pair_with_home();
    home_id = home.app->node().peer_id().to_base58();
    node::DeviceSpec spec;
    spec.name = "Cam";
    spec.subtype = "camera";
    spec.addr = "10.77.0.5";
    spec.ports = {80, 8443};
    spec.web = 80;
    auto s = home.app->node().add_device(spec);
    ASSERT_TRUE(s) << s.error().message();
    cam = s->id;
    ASSERT_TRUE(home.app->node().set_grant(app->node().peer_id().to_base58(), cam, "r"));
    post("/api/homes/refresh", id_body(home_id));
    ASSERT_TRUE(util::testing::eventually([&] {
      auto r = app->homes().record(home_id);
      return r && !r->checking && !r->shares.empty();
    }));
  }
};

TEST_F(RemoteDevice, OpensThroughTheHomeWithTheBrowsersHost) {
  const Json opened = post("/api/dev/open", util::dump_compact(Json{{"h", home_id}, {"s", cam}}));
  const auto [port, cookie] = login_of(opened["url"]);
  const auto page = through_proxy(port, "/", cookie);
  EXPECT_EQ(page.body, "device page 127.0.0.1:" + std::to_string(port)) << "a home's device gets the browser's Host";
  const auto logs = app->logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                          [&](const LogLine& l) { return l.text == "[DEV] open  " + cam + " port 80 (remote)"; }));
  const Json refused = post("/api/dev/open", util::dump_compact(Json{{"h", home_id}, {"s", cam}, {"port", 8443}}), 400);
  EXPECT_EQ(refused["code"], "err.s.forbidden");
  std::lock_guard lk(mu);
  EXPECT_EQ(tunnels.front(), cam + ":80");
}

}  // namespace
}  // namespace kb::app
