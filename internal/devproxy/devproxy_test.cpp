// The proxies against a fake device web server and a TCP sink on loopback.
#include "internal/devproxy/devproxy.hpp"

#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/private_netns.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::devproxy {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using util::testing::run_coroutine;

// What the fake device saw of one request.
struct Seen {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names; absent when not sent
};

// A device web server: answers by path and records every request it got.
class FakeDevice {
 public:
  explicit FakeDevice(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(asio::make_strand(io), accept_loop(), asio::detached);
  }
  ~FakeDevice() {
    ErrorCode ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::size_t connections() const { return conns_.load(); }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), use_tuple);
      if (ec) co_return;
      ++conns_;
      auto ex = s.get_executor();
      asio::co_spawn(ex, serve(std::move(s)), asio::detached);
    }
  }

  Task<void> serve(tcp::socket s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(s, buf, req, use_tuple);
      if (ec) co_return;
      Seen one{std::string(req.target()), {}};
      for (const auto& f : req) {
        one.headers[util_lower(std::string(f.name_string()))] = std::string(f.value());
      }
      {
        std::lock_guard lk(mu_);
        seen_.push_back(one);
      }
      const std::string_view path = std::string_view(req.target()).substr(0, req.target().find('?'));
      if (path == "/break") {
        co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Le")), use_tuple);
        co_return;
      }
      if (path == "/hang") {
        // Never answers; waits for the other side to close.
        std::array<char, 256> b;
        for (;;) {
          auto [rec, got] = co_await s.async_read_some(asio::buffer(b), use_tuple);
          if (rec) break;
        }
        ++hangs_ended_;
        co_return;
      }
      if (path == "/stream") {
        co_await stream(s);
        co_return;
      }
      if (path == "/together") co_await wait_together();
      if (path == "/ws") {
        co_await asio::async_write(
            s,
            asio::buffer(std::string_view(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")),
            use_tuple);
        std::array<char, 256> b;
        for (;;) {
          auto [rec, got] = co_await s.async_read_some(asio::buffer(b), use_tuple);
          if (rec) co_return;
          auto [wec, w] = co_await asio::async_write(s, asio::buffer(b.data(), got), use_tuple);
          if (wec) co_return;
        }
      }
      http::response<http::string_body> res{http::status::ok, 11};
      if (path == "/mirror") {
        // The request's body back, in chunks when the query asks for them.
        res.body() = req.body();
        res.keep_alive(req.keep_alive());
        if (req.target().ends_with("?chunked")) {
          res.chunked(true);
        } else {
          res.prepare_payload();
        }
        auto [wec, w] = co_await http::async_write(s, res, use_tuple);
        if (wec || !req.keep_alive()) co_return;
        continue;
      }
      if (path == "/own-redirect") {
        res.result(http::status::found);
        res.set(http::field::location, "http://192.168.1.20/login");
      } else if (path == "/other-redirect") {
        res.result(http::status::found);
        res.set(http::field::location, "http://192.168.1.200/login");
      } else if (path == "/cookie") {
        res.insert(http::field::set_cookie, "sid=abc; Domain=192.168.1.20; Secure; SameSite=None; Path=/");
        res.insert(http::field::set_cookie, "pref=1; Partitioned; HttpOnly");
        res.set(http::field::strict_transport_security, "max-age=100");
        res.set("Alt-Svc", "h3=\":443\"");
      }
      res.body() = "device page";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, w] = co_await http::async_write(s, res, use_tuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // An MJPEG-like answer that never ends: one part, then another each time the test asks.
  Task<void> stream(tcp::socket& s) {
    auto gate = std::make_shared<asio::steady_timer>(s.get_executor(), Clock::time_point::max());
    {
      std::lock_guard lk(mu_);
      gate_ = gate;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\nConnection: close\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), use_tuple);
    for (int i = 0; !ec; ++i) {
      const std::string part = fmt::format("--f\r\nContent-Type: image/jpeg\r\n\r\npart{}\r\n", i);
      // Counted before it goes out: the browser may have it before this write completes.
      ++parts_;
      std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(part), use_tuple);
      while (!ec && allowed_.load() <= i) {
        auto [wec] = co_await gate->async_wait(use_tuple);
        if (!wec) ec = asio::error::timed_out;
      }
    }
  }

 public:
  // Lets the endless stream write its next part.
  void next_part() {
    std::shared_ptr<asio::steady_timer> gate;
    {
      std::lock_guard lk(mu_);
      gate = gate_;
    }
    ++allowed_;
    if (gate) asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  }
  int parts_written() const { return parts_.load(); }
  // "/together" requests wait until `n` of them are waiting, then all are answered.
  void answer_together(std::size_t n) {
    std::lock_guard lk(mu_);
    together_ = n;
  }
  // How many "/hang" requests saw their connection closed by the proxy.
  int hangs_ended() const { return hangs_ended_.load(); }

 private:
  static std::string util_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  Task<void> wait_together() {
    auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
    std::vector<std::shared_ptr<asio::steady_timer>> go;
    {
      std::lock_guard lk(mu_);
      waiting_.push_back(gate);
      if (waiting_.size() >= together_) go.swap(waiting_);
    }
    // Each gate's wait starts before its strand runs the cancel.
    for (auto& g : go) asio::post(g->get_executor(), [g] { g->cancel(); });
    (void)co_await gate->async_wait(use_tuple);
  }

  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::size_t together_ = 1;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
  std::atomic<std::size_t> conns_{0};
  std::atomic<int> parts_{0};
  std::atomic<int> allowed_{0};
  std::atomic<int> hangs_ended_{0};
  std::shared_ptr<asio::steady_timer> gate_;
};

struct Answer {
  int status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [a, b] = headers.equal_range(name); a != b; ++a) out.push_back(a->second);
    return out;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
HeaderList with_cookie(std::string value) { return {{"Cookie", std::move(value)}}; }

// One request on a connection of its own, like a browser's; the Host is the proxy's
// unless the headers name one.
// With a body the request is a POST, its head and body written in one go.
Task<Answer> fetch(int port, std::string target, HeaderList headers = {}, std::optional<std::string> body = {}) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) co_return Answer{};
  http::request<http::string_body> req{body ? http::verb::post : http::verb::get, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  for (auto& [k, v] : headers) req.set(k, v);
  if (body) {
    req.body() = std::move(*body);
    req.prepare_payload();
  }
  co_await http::async_write(s, req, use_tuple);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, r] = co_await http::async_read(s, buf, res, use_tuple);
  if (rec) co_return Answer{};
  Answer a{static_cast<int>(res.result_int()), res.body(), {}};
  for (const auto& f : res) {
    std::string n(f.name_string());
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers.emplace(n, std::string(f.value()));
  }
  co_return a;
}

class DevProxyTest : public ::testing::Test {
 protected:
  asio::io_context io;
  util::testing::IoThreads threads{io, 3};
  FakeDevice device{io};

  std::shared_ptr<HTTPProxy> start(std::string key, bool keep_host = false, DialFunc dial = {}) {
    HTTPOptions o;
    o.key = std::move(key);
    o.device = "192.168.1.20:80";
    o.keep_host = keep_host;
    o.dial = dial ? std::move(dial) : tcp_dial("127.0.0.1", device.port());
    o.texts = {"Kitebarrow", "No access <here>", "Not reached"};
    auto p = HTTPProxy::start(io.get_executor(), std::move(o));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
  // The proxy's key, as its login address carries it.
  static std::string key_of(const HTTPProxy& p) {
    const std::string u = p.open_url("/");
    const auto k = u.find("k=") + 2;
    return u.substr(k, u.find('&', k) - k);
  }
  static std::string cookie_of(const HTTPProxy& p) { return fmt::format("kbw_k{}={}", p.port(), key_of(p)); }

  void TearDown() override { threads.wind_down(std::chrono::seconds(0)); }
};

TEST_F(DevProxyTest, LoginLandsOnASafeNextAndSetsTheSessionCookie) {
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  const std::string key = key_of(*p);
  struct Case {
    std::string query;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"k=" + key + "&next=%2Fpage%3Fa%3D1", 302, "/page?a=1"},
      {"k=" + key, 302, "/"},
      {"k=" + key + "&next=%2F%2Fevil.example", 302, "/"},
      {"k=" + key + "&next=%2F%5Cevil.example", 302, "/"},
      {"k=" + key + "&next=http%3A%2F%2Fevil.example%2F", 302, "/"},
      {"k=" + key + "&next=https://evil.example/", 302, "/"},
      {"k=" + key + "&next=//evil.example/", 302, "/"},
      {"k=" + key + "&next=evil.example", 302, "/"},
      // Decoded, these would add a header of their own or read as another site.
      {"k=" + key + "&next=/%0d%0aSet-Cookie:%20inj=1", 302, "/"},
      {"k=" + key + "&next=/%0ASet-Cookie:+inj=1", 302, "/"},
      {"k=" + key + "&next=/%0D/evil.example/", 302, "/"},
      {"k=" + key + "&next=/%09/evil.example/", 302, "/"},
      {"k=" + key + "&next=/%5C/evil.example/", 302, "/"},
      {"k=" + key + "&next=%2Fpage%5Cevil", 302, "/"},
      {"k=" + key + "&next=/%00x", 302, "/"},
      {"k=" + key + "&next=/%7Fx", 302, "/"},
      {"k=" + key + "&next=%20/page", 302, "/"},
      // Still a path of this origin once decoded: kept as it is.
      {"k=" + key + "&next=%2Fa%252F%252Fevil.example%3Fq%3D%2520", 302, "/a%2F%2Fevil.example?q=%20"},
      {"k=" + key + "x", 403, ""},
      {"k=" + key.substr(0, 31) + (key.back() == '0' ? "1" : "0"), 403, ""},
      {"", 403, ""},
  };
  run_coroutine(io, [&]() -> Task<void> {
    for (const auto& c : cases) {
      auto a = co_await fetch(p->port(), "/__kbw/login?" + c.query);
      EXPECT_EQ(a.status, c.status) << c.query;
      if (c.status != 302) {
        EXPECT_NE(a.body.find("No access &lt;here&gt;"), std::string::npos);
        continue;
      }
      EXPECT_EQ(a.header("location"), c.location) << c.query;
      EXPECT_EQ(a.header("cache-control"), "no-store");
      EXPECT_EQ(a.all("set-cookie"), std::vector<std::string>{cookie_of(*p) + "; Path=/; HttpOnly; SameSite=Lax"})
          << c.query;
    }
  });
  EXPECT_TRUE(device.seen().empty());
}

TEST_F(DevProxyTest, AdmitsOnlyLoopbackHostsWithAKey) {
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  const std::string port = std::to_string(p->port());
  struct Case {
    std::string host;
    std::string target;
    HeaderList extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, "/", {{"Cookie", cookie_of(*p)}}, 200},
      {"localhost:" + port, "/", {{"Cookie", cookie_of(*p)}}, 200},
      {"LOCALHOST:" + port, "/", {{"Cookie", cookie_of(*p)}}, 403},
      {"[::1]:" + port, "/", {{"Cookie", cookie_of(*p)}}, 403},
      {"127.0.0.1", "/", {{"Cookie", cookie_of(*p)}}, 403},
      {"evil.example:" + port, "/", {{"Cookie", cookie_of(*p)}}, 403},
      {"127.0.0.1:" + port, "/", {}, 403},
      {"127.0.0.1:" + port, "/", {{"Cookie", fmt::format("kbw_k{}=", p->port())}}, 403},
      {"127.0.0.1:" + port, "/", {{"Cookie", fmt::format("kbw_k{}={}", p->port(), std::string(32, 'a'))}}, 403},
      {"127.0.0.1:" + port, "/?__kbw=" + key_of(*p), {}, 200},
      {"127.0.0.1:" + port, "/?__kbw=wrong", {}, 403},
  };
  run_coroutine(io, [&]() -> Task<void> {
    for (auto& c : cases) {
      HeaderList h = c.extra;
      h.emplace_back("Host", c.host);
      auto a = co_await fetch(p->port(), c.target, h);
      EXPECT_EQ(a.status, c.status) << c.host << " " << c.target;
      if (c.status == 403) {
        EXPECT_EQ(a.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'");
      }
    }
    // A query key admits and sets the cookie on that answer.
    auto a = co_await fetch(p->port(), "/?__kbw=" + key_of(*p));
    EXPECT_EQ(a.header("set-cookie"), cookie_of(*p) + "; Path=/; HttpOnly; SameSite=Lax");
  });
}

TEST_F(DevProxyTest, DeviceSeesItsOwnHostQueryCookiesOriginAndReferer) {
  auto p = start("h|s|80");
  auto kept = start("h|s|81", true);
  ASSERT_TRUE(p && kept);
  run_coroutine(io, [&]() -> Task<void> {
    const std::vector<HTTPProxy*> proxies{p.get(), kept.get()};
    for (const auto* proxy : proxies) {
      const std::string key = key_of(*proxy);
      const std::string origin = proxy->origin();
      const std::string jar = fmt::format("kbwc{}_", proxy->port());
      HeaderList headers{
          {"Cookie", cookie_of(*p) + "; " + cookie_of(*kept) + "; " + jar + "sid=abc; other=1; kbwc9_x=2"},
          {"Origin", origin},
          {"Referer", origin + "/page?__kbw=" + key + "&x=1"},
          {"X-Forwarded-For", "10.0.0.9"},
          {"X-Forwarded-Host", "h"},
          {"X-Forwarded-Proto", "http"},
          {"Forwarded", "for=10.0.0.9"}};
      auto a = co_await fetch(proxy->port(), "/echo?b=2&__kbw=" + key + "&a=x+y&__t=tok", headers);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "device page");
    }
  });
  const auto seen = device.seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string kept_origin = kept->origin();
  struct Want {
    std::string host, origin, referer;
  } want[] = {
      {"192.168.1.20", "http://192.168.1.20", "http://192.168.1.20/page?x=1"},
      {fmt::format("127.0.0.1:{}", kept->port()), kept_origin, kept_origin + "/page?__kbw=" + key_of(*kept) + "&x=1"},
  };
  for (int i = 0; i < 2; ++i) {
    const auto& s = seen[i];
    EXPECT_EQ(s.target, "/echo?a=x+y&b=2");
    EXPECT_EQ(s.headers.at("host"), want[i].host);
    EXPECT_EQ(s.headers.at("cookie"), "sid=abc");
    EXPECT_EQ(s.headers.at("origin"), want[i].origin);
    EXPECT_EQ(s.headers.at("referer"), want[i].referer);
    for (auto h : {"x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "forwarded"}) {
      EXPECT_EQ(s.headers.count(h), 0u) << h;
    }
  }
}

// A page of another site (or of another local proxy) must not pass a device's own
// origin check: its Origin and Referer are dropped, the proxy's own are rewritten.
TEST_F(DevProxyTest, OnlyTheProxysOwnOriginAndRefererReachTheDevice) {
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  const std::string own = p->origin();
  const std::string dev = "http://192.168.1.20";
  const std::string none = "(none)";
  struct Case {
    std::string origin, referer;            // sent by the browser; empty: not sent
    std::string want_origin, want_referer;  // as the device sees them
  };
  const std::vector<Case> cases = {
      {"http://evil.example", "http://evil.example/page?__kbw=k", none, none},
      {"null", "", none, none},
      {own + "0", own + "0/page", none, none},
      {"https://127.0.0.1:" + std::to_string(p->port()), "https://127.0.0.1:" + std::to_string(p->port()) + "/", none,
       none},
      {"http://evil.example", own + "/page", none, dev + "/page"},
      {own, own + "?a=1", dev, dev + "?a=1"},
      {own, own + "#x", dev, dev + "#x"},
      {own, "", dev, none},
  };
  run_coroutine(io, [&]() -> Task<void> {
    for (const auto& c : cases) {
      HeaderList headers{{"Cookie", cookie_of(*p)}};
      if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
      if (!c.referer.empty()) headers.emplace_back("Referer", c.referer);
      auto a = co_await fetch(p->port(), "/echo", headers, std::string("x=1"));
      EXPECT_EQ(a.status, 200) << c.origin;
    }
  });
  const auto seen = device.seen();
  ASSERT_EQ(seen.size(), cases.size());
  auto header = [&](const Seen& s, const char* name) {
    const auto it = s.headers.find(name);
    return it == s.headers.end() ? none : it->second;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(header(seen[i], "origin"), cases[i].want_origin) << cases[i].origin << " " << cases[i].referer;
    EXPECT_EQ(header(seen[i], "referer"), cases[i].want_referer) << cases[i].origin << " " << cases[i].referer;
  }
}

TEST_F(DevProxyTest, RewritesLocationsAndCookiesForTheLocalOrigin) {
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  run_coroutine(io, [&]() -> Task<void> {
    const HeaderList admitted = with_cookie(cookie_of(*p));
    auto own = co_await fetch(p->port(), "/own-redirect", admitted);
    EXPECT_EQ(own.status, 302);
    EXPECT_EQ(own.header("location"), p->origin() + "/login");
    auto other = co_await fetch(p->port(), "/other-redirect", admitted);
    EXPECT_EQ(other.header("location"), "http://192.168.1.200/login");
    auto c = co_await fetch(p->port(), "/cookie", admitted);
    const std::string jar = fmt::format("kbwc{}_", p->port());
    EXPECT_EQ(c.all("set-cookie"),
              (std::vector<std::string>{jar + "sid=abc; SameSite=Lax; Path=/", jar + "pref=1; HttpOnly"}));
    EXPECT_EQ(c.header("strict-transport-security"), "");
    EXPECT_EQ(c.header("alt-svc"), "");
  });
}

TEST_F(DevProxyTest, NoCookieCrossesFromOneProxyToAnother) {
  auto a = start("h|s|80");
  auto b = start("h|s|8080");
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->port(), b->port());
  run_coroutine(io, [&]() -> Task<void> {
    auto set = co_await fetch(a->port(), "/cookie", with_cookie(cookie_of(*a)));
    // The browser keeps cookies per host, not per port: both proxies get every one.
    std::string jar;
    for (const auto& c : set.all("set-cookie")) jar += "; " + c.substr(0, c.find(';'));
    auto via_b = co_await fetch(b->port(), "/b", with_cookie(cookie_of(*a) + "; " + cookie_of(*b) + jar));
    auto via_a = co_await fetch(a->port(), "/a", with_cookie(cookie_of(*a) + "; " + cookie_of(*b) + jar));
    EXPECT_EQ(via_b.status, 200);
    EXPECT_EQ(via_a.status, 200);
  });
  const auto seen = device.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].headers.count("cookie"), 0u);
  EXPECT_EQ(seen[2].headers.at("cookie"), "sid=abc; pref=1");
}

TEST_F(DevProxyTest, UnreachedDeviceGets502) {
  auto broken = start("h|s|80");
  // Nothing listens on the port of an acceptor that was closed.
  std::uint16_t dead = 0;
  {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = gone.local_endpoint().port();
  }
  auto nowhere = start("h|s|81", false, tcp_dial("127.0.0.1", dead));
  ASSERT_TRUE(broken && nowhere);
  run_coroutine(io, [&]() -> Task<void> {
    auto a = co_await fetch(broken->port(), "/break", with_cookie(cookie_of(*broken)));
    EXPECT_EQ(a.status, 502);
    EXPECT_NE(a.body.find("Not reached"), std::string::npos);
    auto b = co_await fetch(nowhere->port(), "/", with_cookie(cookie_of(*nowhere)));
    EXPECT_EQ(b.status, 502);
    EXPECT_EQ(b.header("cache-control"), "no-store");
  });
}

// A device that takes a request and never answers gets 504 at the answer limit, and its
// connection is closed (on a tunnel that gives the home's slot back); a healthy device
// behind another proxy answers meanwhile.
TEST_F(DevProxyTest, SilentDeviceGets504AtTheAnswerLimit) {
  HTTPOptions o;
  o.key = "h|hung|80";
  o.device = "192.168.1.20:80";
  o.dial = tcp_dial("127.0.0.1", device.port());
  o.texts = {"Kitebarrow", "No access", "Not reached"};
  o.answer_limit = std::chrono::milliseconds(200);
  auto started = HTTPProxy::start(io.get_executor(), std::move(o));
  ASSERT_TRUE(started.has_value());
  auto hung = *started;
  FakeDevice other_device{io};
  auto healthy = start("h|ok|80", false, tcp_dial("127.0.0.1", other_device.port()));
  ASSERT_TRUE(healthy);
  auto silent = asio::co_spawn(io, fetch(hung->port(), "/hang", with_cookie(cookie_of(*hung))), asio::use_future);
  ASSERT_TRUE(util::testing::eventually([&] { return !device.seen().empty(); }));
  run_coroutine(io, [&]() -> Task<void> {
    auto a = co_await fetch(healthy->port(), "/", with_cookie(cookie_of(*healthy)));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "device page");
  });
  ASSERT_EQ(silent.wait_for(util::testing::kHangGuard), std::future_status::ready) << "no answer at the limit";
  const Answer a = silent.get();
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_NE(a.body.find("Not reached"), std::string::npos);
  EXPECT_TRUE(util::testing::eventually([&] { return device.hangs_ended() == 1; }));
}

TEST_F(DevProxyTest, StreamsAnEndlessAnswerAsItComesUntilClose) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  HTTPOptions o;
  o.key = "h|s|80";
  o.device = "192.168.1.20:80";
  o.dial = tcp_dial("127.0.0.1", device.port());
  o.now = [now] { return Clock::time_point(Clock::duration(now->load())); };
  auto started = HTTPProxy::start(io.get_executor(), std::move(o));
  ASSERT_TRUE(started.has_value());
  auto p = *started;
  *now += std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(5)).count();
  EXPECT_EQ(p->idle(), std::chrono::minutes(5));
  run_coroutine(io, [&]() -> Task<void> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p->port()), use_tuple);
    const std::string req =
        fmt::format("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", p->port(), cookie_of(*p));
    co_await asio::async_write(s, asio::buffer(req), use_tuple);
    std::string got;
    std::array<char, 4096> b;
    // Each part arrives while the device holds back the next one.
    for (int part = 0; part < 3; ++part) {
      const std::string want = fmt::format("part{}", part);
      while (got.find(want) == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b), use_tuple);
        CO_ASSERT(!ec);
        got.append(b.data(), n);
      }
      EXPECT_EQ(device.parts_written(), part + 1);
      EXPECT_EQ(p->idle(), Clock::duration::zero());
      device.next_part();
    }
    EXPECT_NE(got.find("multipart/x-mixed-replace"), std::string::npos);
    // Closing the proxy ends the browser's connection while the device says nothing.
    p->close();
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), use_tuple);
      if (ec) break;
    }
  });
}

TEST_F(DevProxyTest, PassesAWebSocketUpgradeThroughAfterItsAnswer) {
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  run_coroutine(io, [&]() -> Task<void> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p->port()), use_tuple);
    const std::string req = fmt::format(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        p->port(), cookie_of(*p));
    co_await asio::async_write(s, asio::buffer(req), use_tuple);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> head;
    auto [ec, n] = co_await http::async_read_header(s, buf, head, use_tuple);
    CO_ASSERT(!ec);
    EXPECT_EQ(head.get().result_int(), 101);
    co_await asio::async_write(s, asio::buffer(std::string_view("hello frames")), use_tuple);
    std::string echoed(beast::buffers_to_string(buf.data()));
    std::array<char, 64> b;
    while (echoed.size() < 12) {
      auto [rec, got] = co_await s.async_read_some(asio::buffer(b), use_tuple);
      CO_ASSERT(!rec);
      echoed.append(b.data(), got);
    }
    EXPECT_EQ(echoed, "hello frames");
  });
  const auto seen = device.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("upgrade"), "websocket");
}

TEST_F(DevProxyTest, ReusesConnectionsToTheDevice) {
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  run_coroutine(io, [&]() -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      auto a = co_await fetch(p->port(), "/", with_cookie(cookie_of(*p)));
      EXPECT_EQ(a.status, 200);
    }
  });
  EXPECT_EQ(device.connections(), 1u);
}

TEST_F(DevProxyTest, EachBrowserConnectionKeepsItsDeviceConnection) {
  // More browser connections than idle device connections are kept, every one of them
  // with a request at the device at the same moment, twice.
  constexpr std::size_t kBrowsers = 20;
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  device.answer_together(kBrowsers);
  struct Browser {
    explicit Browser(asio::io_context& io) : sock(asio::make_strand(io)) {}
    tcp::socket sock;
    beast::flat_buffer buf;
  };
  std::vector<std::unique_ptr<Browser>> browsers;
  for (std::size_t i = 0; i < kBrowsers; ++i) {
    browsers.push_back(std::make_unique<Browser>(io));
    browsers.back()->sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p->port()));
  }
  const std::string host = fmt::format("127.0.0.1:{}", p->port());
  const std::string cookie = cookie_of(*p);
  auto get = [&](Browser& b) -> Task<int> {
    http::request<http::empty_body> req{http::verb::get, "/together", 11};
    req.set(http::field::host, host);
    req.set(http::field::cookie, cookie);
    auto [wec, w] = co_await http::async_write(b.sock, req, use_tuple);
    if (wec) co_return 0;
    http::response<http::string_body> res;
    auto [rec, r] = co_await http::async_read(b.sock, b.buf, res, use_tuple);
    co_return rec ? 0 : static_cast<int>(res.result_int());
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<int>> answers;
    for (auto& b : browsers) answers.push_back(asio::co_spawn(b->sock.get_executor(), get(*b), asio::use_future));
    for (auto& a : answers) {
      ASSERT_EQ(a.wait_for(util::testing::kHangGuard), std::future_status::ready) << "round " << round;
      EXPECT_EQ(a.get(), 200) << "round " << round;
    }
  }
  EXPECT_EQ(device.connections(), kBrowsers);
  p->close();
}

// A connection to the device that counts its writes.
class CountedConn final : public Conn {
 public:
  CountedConn(ConnPtr c, std::shared_ptr<std::atomic<int>> writes) : c_(std::move(c)), writes_(std::move(writes)) {}
  Executor get_executor() override { return c_->get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override { c_->read_some(b, std::move(h)); }
  void write_some(ConstBuffers b, IoHandler h) override {
    ++*writes_;
    c_->write_some(b, std::move(h));
  }
  void close_write() override { c_->close_write(); }
  void close() override { c_->close(); }

 private:
  ConnPtr c_;
  std::shared_ptr<std::atomic<int>> writes_;
};

TEST_F(DevProxyTest, ARequestHeadGoesToTheDeviceInOneWrite) {
  // Through a tunnel every write is a frame of its own; a head of many fields is one.
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto p = start("h|s|80", false,
                 [writes, dial = tcp_dial("127.0.0.1", device.port())](util::Cancel* c) -> Task<Result<ConnPtr>> {
                   auto conn = co_await dial(c);
                   if (!conn) co_return fail(conn.error());
                   co_return std::make_unique<CountedConn>(std::move(*conn), writes);
                 });
  ASSERT_TRUE(p);
  HeaderList headers = with_cookie(cookie_of(*p));
  for (const char* name : {"Accept", "Accept-Language", "User-Agent", "X-Camera-Token", "Cache-Control"}) {
    headers.emplace_back(name, "some value");
  }
  Answer a;
  run_coroutine(io, [&]() -> Task<void> { a = co_await fetch(p->port(), "/status?x=1", headers); });
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(writes->load(), 1);
}

TEST_F(DevProxyTest, BodiesPassWholeInBothDirections) {
  // Small bodies arrive with their heads; large ones span many reads and pieces.
  struct Case {
    std::size_t size;
    bool chunked;  // the device answers in chunks
  };
  const Case cases[] = {{1, false}, {11, true}, {70000, false}, {300000, true}, {300000, false}};
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
    Answer a;
    run_coroutine(io, [&]() -> Task<void> {
      a = co_await fetch(p->port(), c.chunked ? "/mirror?chunked" : "/mirror", with_cookie(cookie_of(*p)), body);
    });
    EXPECT_EQ(a.status, 200) << c.size;
    EXPECT_EQ(a.body.size(), body.size()) << c.size << (c.chunked ? " chunked" : "");
    EXPECT_TRUE(a.body == body) << c.size << (c.chunked ? " chunked" : "");
  }
}

TEST_F(DevProxyTest, SameKeyGetsTheSamePortAndANewSecret) {
  auto first = start("home|d_1|80");
  ASSERT_TRUE(first);
  const int port = first->port();
  const std::string old_key = key_of(*first);
  EXPECT_GE(port, 47100);
  EXPECT_LT(port, 48100);
  first->close();
  auto again = start("home|d_1|80");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), port);
  EXPECT_NE(key_of(*again), old_key);
  run_coroutine(io, [&]() -> Task<void> {
    auto a = co_await fetch(again->port(), "/", with_cookie(fmt::format("kbw_k{}={}", port, old_key)));
    EXPECT_EQ(a.status, 403);
  });
}

// The candidates lie in the kernel's range for outgoing ports, where the suite's other
// connections on loopback may hold one at any moment: this runs in a network namespace of
// its own, whose ports are the test's alone.
TEST_F(DevProxyTest, ListenStableFallsBackWhenTwelveCandidatesAreTaken) {
  std::string why;
  const bool ran = util::testing::run_in_private_netns(
      [&] {
        const std::string key = "tcp|x";
        const std::uint32_t h = detail::fnv1a32(key) % 1000;
        std::vector<tcp::acceptor> taken;
        for (std::uint32_t i = 0; i < 12; ++i) {
          taken.emplace_back(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 48200 + (h + 37 * i) % 1000));
        }
        auto a = listen_stable(io.get_executor(), key, 48200);
        ASSERT_TRUE(a.has_value());
        const int port = a->local_endpoint().port();
        for (auto& t : taken) EXPECT_NE(port, t.local_endpoint().port());
        EXPECT_EQ(a->local_endpoint().address().to_string(), "127.0.0.1");
        taken.clear();
        a->close();
        auto b = listen_stable(io.get_executor(), key, 48200);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->local_endpoint().port(), 48200 + h);
      },
      why);
  if (!ran) KB_SKIP_OR_FAIL(why);
}

TEST(DevProxyRules, AddressesAndTexts) {
  EXPECT_EQ(detail::fnv1a32(""), 2166136261u);
  EXPECT_EQ(detail::fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(detail::host_header("192.168.1.20:80", false), "192.168.1.20");
  EXPECT_EQ(detail::host_header("192.168.1.20:443", false), "192.168.1.20:443");
  EXPECT_EQ(detail::host_header("[fe80::1]:443", true), "[fe80::1]");
  EXPECT_EQ(detail::host_header("device:8443", true), "device:8443");
  EXPECT_EQ(detail::strip_query("b=1&a=2"), "b=1&a=2");
  EXPECT_EQ(detail::strip_query("b=1&__t=x&a=2&a=1"), "a=2&a=1&b=1");
  EXPECT_EQ(detail::strip_query("__kbw=k"), "");
  EXPECT_EQ(detail::local_cookie("a=b; domain=x; SECURE; samesite=none", 7), "kbwc7_a=b; SameSite=Lax");
  EXPECT_EQ(detail::device_cookies("kbwc7_a=b; kbwc70_c=d; kbw_k7=z; kbwc7_e=f", 7), "a=b; e=f");
  const std::string origins[2] = {"http://192.168.1.20:80", "http://192.168.1.20"};
  EXPECT_EQ(detail::local_location("http://192.168.1.20:80?x", "http://127.0.0.1:1", origins), "http://127.0.0.1:1?x");
  EXPECT_EQ(detail::local_location("http://192.168.1.20", "http://127.0.0.1:1", origins), "http://127.0.0.1:1");
  EXPECT_EQ(detail::local_location("http://192.168.1.200/", "http://127.0.0.1:1", origins), "http://192.168.1.200/");
  EXPECT_EQ(detail::device_referer("http://127.0.0.1:1/p?__kbw=k", "http://127.0.0.1:1", "http://d"), "http://d/p");
  EXPECT_EQ(detail::device_referer("http://127.0.0.1:1/p?%zz&__kbw=k", "http://127.0.0.1:1", "http://d"),
            "http://d/p?%zz&__kbw=k");
  EXPECT_EQ(detail::device_referer("http://other/p?__kbw=k", "http://127.0.0.1:1", "http://d"), std::nullopt);
  EXPECT_EQ(detail::device_referer("http://127.0.0.1:12/p", "http://127.0.0.1:1", "http://d"), std::nullopt);
  EXPECT_EQ(detail::device_referer("http://127.0.0.1:1", "http://127.0.0.1:1", "http://d"), "http://d");
}

TEST_F(DevProxyTest, OpenAndDirectAddresses) {
  auto p = start("h|s|80");
  ASSERT_TRUE(p);
  const std::string key = key_of(*p);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p->open_url("/"), p->origin() + "/__kbw/login?k=" + key + "&next=%2F");
  EXPECT_EQ(p->open_url(""), p->origin() + "/__kbw/login?k=" + key + "&next=%2F");
  EXPECT_EQ(p->open_url("/a b?c=1"), p->origin() + "/__kbw/login?k=" + key + "&next=%2Fa+b%3Fc%3D1");
  EXPECT_EQ(p->direct_url(""), p->origin() + "/?__kbw=" + key);
  EXPECT_EQ(p->direct_url("/snap.jpg?ch=1"), p->origin() + "/snap.jpg?ch=1&__kbw=" + key);
  HTTPOptions missing;
  missing.device = "x:80";
  auto bad = HTTPProxy::start(io.get_executor(), missing);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "devproxy: missing dial or device");
}

// A TCP sink: reads everything the client sends until its half-close, then answers with
// the byte count and the sum of the bytes, and ends. "hold" keeps it silent instead.
class TcpSink {
 public:
  explicit TcpSink(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(asio::make_strand(io), loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> accepted{0};

 private:
  Task<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), use_tuple);
      if (ec) co_return;
      ++accepted;
      auto ex = s.get_executor();
      asio::co_spawn(ex, sink(std::move(s)), asio::detached);
    }
  }
  static Task<void> sink(tcp::socket s) {
    std::array<char, 8192> b;
    std::uint64_t count = 0, sum = 0;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), use_tuple);
      for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(b[i]);
      count += n;
      if (ec) break;
    }
    const std::string answer = fmt::format("{} {}", count, sum);
    co_await asio::async_write(s, asio::buffer(answer), use_tuple);
    ErrorCode ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  tcp::acceptor acceptor_;
};

TEST_F(DevProxyTest, ForwarderCarriesBytesBothWaysWithHalfCloses) {
  TcpSink sink(io);
  auto fw = TCPForward::start(io.get_executor(), "h|s|554", tcp_dial("127.0.0.1", sink.port()));
  ASSERT_TRUE(fw.has_value());
  EXPECT_GE((*fw)->port(), 48200);
  EXPECT_LT((*fw)->port(), 49200);
  run_coroutine(io, [&]() -> Task<void> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*fw)->port()), use_tuple);
    std::string data(3 << 20, '\0');
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>(i * 7);
      sum += static_cast<unsigned char>(data[i]);
    }
    co_await asio::async_write(s, asio::buffer(data), use_tuple);
    EXPECT_EQ((*fw)->idle(), Clock::duration::zero());
    s.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    std::array<char, 256> b;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), use_tuple);
      answer.append(b.data(), n);
      if (ec) break;
    }
    EXPECT_EQ(answer, fmt::format("{} {}", data.size(), sum));
  });
  (*fw)->close();
}

TEST_F(DevProxyTest, ForwarderCloseEndsOpenConnectionsAndAFailedDialSendsNothing) {
  // A device that accepts and never speaks.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> held;
  std::uint16_t dead = 0;
  {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = gone.local_endpoint().port();
  }
  auto fw = TCPForward::start(io.get_executor(), "h|s|554", tcp_dial("127.0.0.1", silent.local_endpoint().port()));
  auto nowhere = TCPForward::start(io.get_executor(), "h|s|555", tcp_dial("127.0.0.1", dead));
  ASSERT_TRUE(fw.has_value() && nowhere.has_value());
  run_coroutine(io, [&]() -> Task<void> {
    tcp::socket c(co_await asio::this_coro::executor);
    co_await c.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*nowhere)->port()), use_tuple);
    std::array<char, 16> b;
    auto [ec0, n0] = co_await c.async_read_some(asio::buffer(b), use_tuple);
    EXPECT_TRUE(ec0);
    EXPECT_EQ(n0, 0u);

    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*fw)->port()), use_tuple);
    auto [aec, dev] = co_await silent.async_accept(use_tuple);
    CO_ASSERT(!aec);
    held.push_back(std::move(dev));
    co_await asio::async_write(s, asio::buffer(std::string_view("x")), use_tuple);
    (*fw)->close();
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), use_tuple);
    EXPECT_TRUE(ec);
    tcp::socket late(co_await asio::this_coro::executor);
    auto [lec] =
        co_await late.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*fw)->port()), use_tuple);
    EXPECT_TRUE(lec);
  });
  (*nowhere)->close();
}

}  // namespace
}  // namespace kb::devproxy
