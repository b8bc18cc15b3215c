#include "app/server/api.hpp"

#include <gtest/gtest.h>

#include "app/errs.hpp"
#include "app/server/web_files.hpp"
#include "app/testing/api_server.hpp"
#include "internal/node/errors.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

using test_support::ApiServer;
using test_support::exchange;

TEST_F(ApiServer, HostGuardAndToken) {
  const std::string p = std::to_string(port());
  const std::string t = app->token();
  const std::string wrong(32, 'a');
  struct Case {
    const char* name;
    std::string host;   // empty: no Host header
    std::string token;  // header; empty: none
    std::string target;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases{
      {"ip and port, header token", "127.0.0.1:" + p, t, "/api/ping", 200, "{\"ok\":\"1\"}\n"},
      {"localhost", "localhost:" + p, t, "/api/ping", 200, "{\"ok\":\"1\"}\n"},
      {"token in the query", "127.0.0.1:" + p, "", "/api/ping?t=" + t, 200, "{\"ok\":\"1\"}\n"},
      {"no token", "127.0.0.1:" + p, "", "/api/ping", 403, "forbidden\n"},
      {"wrong token", "127.0.0.1:" + p, wrong, "/api/ping", 403, "forbidden\n"},
      {"wrong header beats right query", "127.0.0.1:" + p, wrong, "/api/ping?t=" + t, 403, "forbidden\n"},
      {"token with a suffix", "127.0.0.1:" + p, t + "x", "/api/ping", 403, "forbidden\n"},
      {"capital host", "LOCALHOST:" + p, t, "/api/ping", 403, "forbidden host\n"},
      {"no port", "127.0.0.1", t, "/api/ping", 403, "forbidden host\n"},
      {"other port", "127.0.0.1:" + std::to_string(port() + 1), t, "/api/ping", 403, "forbidden host\n"},
      {"other name", "example.com:" + p, t, "/api/ping", 403, "forbidden host\n"},
      {"no host header", "", t, "/api/ping", 403, "forbidden host\n"},
      {"page with token", "127.0.0.1:" + p, t, "/", 200, "<!doctype html>"},
      {"page with query token", "localhost:" + p, "", "/index.html?t=" + t, 200, "<!doctype html>"},
      {"page without token", "127.0.0.1:" + p, "", "/", 403, "<!doctype html>"},
      {"page with a wrong token", "127.0.0.1:" + p, wrong, "/index.html", 403, "<!doctype html>"},
      {"page, wrong host", "127.0.0.1:" + std::to_string(port() + 1), t, "/", 403, "forbidden host\n"},
      {"unknown path", "127.0.0.1:" + p, "", "/nothing.js", 404, "404 page not found\n"},
      {"state with a slash falls to the page route", "127.0.0.1:" + p, t, "/api/state/", 404, "404 page not found\n"},
      {"unknown api path", "127.0.0.1:" + p, t, "/api/nope", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string extra;
    if (!c.host.empty()) extra += "Host: " + c.host + "\r\n";
    if (!c.token.empty()) extra += "X-Kitebarrow-Token: " + c.token + "\r\n";
    const auto a = request("GET", c.target, extra);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.body.starts_with(c.body_start)) << a.body;
    const bool guarded = c.body_start != "forbidden host\n";
    EXPECT_EQ(a.header("X-Frame-Options"), guarded ? "DENY" : "");
    if (c.status == 403) {
      // The page's own refusal is a page of its own, which holds no token.
      const bool page = c.body_start.starts_with("<");
      EXPECT_EQ(a.header("Content-Type"), page ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
      EXPECT_EQ(a.body.find(t), std::string::npos);
      if (page) EXPECT_EQ(a.body, *web_file("forbidden.html"));
    }
  }
}

// A second Host header may be the one that something in between reads.
TEST_F(ApiServer, MoreThanOneHostHeaderIsAForeignHost) {
  const std::string good = host();
  const std::string auth = "X-Kitebarrow-Token: " + app->token() + "\r\n";
  struct Case {
    const char* name;
    std::string hosts;
  };
  const std::vector<Case> cases{
      {"good first", "Host: " + good + "\r\nHost: evil.example\r\n"},
      {"good second", "Host: evil.example\r\nHost: " + good + "\r\n"},
      {"good twice", "Host: " + good + "\r\nHost: " + good + "\r\n"},
      {"other spelling", "Host: " + good + "\r\nhost: localhost:" + std::to_string(port()) + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* target : {"/api/ping", "/"}) {
      const auto a = request("GET", target, c.hosts + auth);
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, "forbidden host\n");
    }
  }
}

TEST_F(ApiServer, PageCarriesTheTokenAndIsNotCached) {
  const auto a = api("GET", "/");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<meta name=\"fh-token\" content=\"" + app->token() + "\">"), std::string::npos);
  EXPECT_EQ(a.body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
}

// The page's own files: by type, revalidated at each load, under the page's policy; the
// page itself is the only one that needs the token.
TEST_F(ApiServer, WebFilesByTypeUnderThePagePolicy) {
  struct Case {
    const char* target;
    bool with_token;
    int status;
    std::string type;   // empty: not checked
    std::string cache;  // Cache-Control
  };
  const std::vector<Case> cases{
      {"/", true, 200, "text/html; charset=utf-8", "no-store"},
      {"/index.html", true, 200, "text/html; charset=utf-8", "no-store"},
      {"/app.js", false, 200, "text/javascript; charset=utf-8", "no-cache"},
      {"/ui/core.js", false, 200, "text/javascript; charset=utf-8", "no-cache"},
      {"/style.css", false, 200, "text/css; charset=utf-8", "no-cache"},
      {"/logo.svg", false, 200, "image/svg+xml", "no-cache"},
      {"/favicon.svg", false, 200, "image/svg+xml", "no-cache"},
      {"/favicon.ico", false, 200, "image/vnd.microsoft.icon", "no-cache"},
      {"/icon.png", false, 200, "image/png", "no-cache"},
      {"/", false, 403, "text/html; charset=utf-8", "no-store"},
      {"/index.html", false, 403, "text/html; charset=utf-8", "no-store"},
      {"/reenter.js", false, 200, "text/javascript; charset=utf-8", "no-cache"},
      {"/app", false, 404, "text/plain; charset=utf-8", ""},
      {"/app.js/", false, 404, "text/plain; charset=utf-8", ""},
      {"/../web/app.js", false, 404, "text/plain; charset=utf-8", ""},
      {"/api/nope", false, 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = c.with_token ? api("GET", c.target) : request("GET", c.target, "Host: " + host() + "\r\n");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Type"), c.type);
    EXPECT_EQ(a.header("Cache-Control"), c.cache);
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
    const std::string csp = a.header("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("img-src 'self' data: http://127.0.0.1:*;"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    if (c.status == 200 && !c.with_token) EXPECT_EQ(a.body, *web_file(std::string_view(c.target).substr(1)));
  }
}

// Only the first placeholder of the page is the token; the page's script reads it there.
TEST_F(ApiServer, PageDocumentInOrder) {
  const auto a = api("GET", "/");
  ASSERT_EQ(a.status, 200);
  const std::vector<std::string> in_order{"<html lang=\"en\">",
                                          "<meta charset=\"utf-8\">",
                                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
                                          "<meta name=\"fh-token\" content=\"" + app->token() + "\">",
                                          "<meta name=\"color-scheme\" content=\"light dark\">",
                                          "<title>Kitebarrow</title>",
                                          "href=\"favicon.svg\" type=\"image/svg+xml\"",
                                          "href=\"favicon.ico\"",
                                          "href=\"style.css\"",
                                          "<body class=\"pc\">",
                                          "id=\"root\"",
                                          "id=\"modal\"",
                                          "id=\"toasts\"",
                                          "id=\"filePick\"",
                                          "<script type=\"module\" src=\"app.js\"></script>"};
  std::size_t at = 0;
  for (const auto& part : in_order) {
    const auto found = a.body.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " after offset " << at;
    at = found + part.size();
  }
  EXPECT_EQ(a.body.find("<script", a.body.find("<script") + 1), std::string::npos);
}

TEST_F(ApiServer, JsonAnswerHeaders) {
  const auto ping = api("GET", "/api/ping");
  EXPECT_EQ(ping.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(ping.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ping.header("Cache-Control"), "no-store");

  // The translation route writes its own answer: JSON, but cacheable.
  const auto fi = api("GET", "/api/i18n?lang=fi");
  EXPECT_EQ(fi.status, 200);
  EXPECT_EQ(fi.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(fi.header("Cache-Control"), "");
  EXPECT_NE(fi.body.find("\"tray.quit\""), std::string::npos);
}

// A handed-over link becomes the pending one; a bad one is logged and refused.
TEST_F(ApiServer, IncomingPairingLink) {
  const std::string link = "fernhold://pair?v=2&id=12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA&t=abc";
  const auto good = api("POST", "/api/pair/incoming", util::dump_compact(util::Json{{"link", link}}));
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(util::Json::parse(good.body)["pending"]["link"], link);

  for (const char* body : {R"({"link":"fernhold://pair?v=2&id=garbage"})", "not json"}) {
    SCOPED_TRACE(body);
    const auto bad = api("POST", "/api/pair/incoming", body);
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_TRUE(util::Json::parse(bad.body).contains("code"));
  }
  const auto logs = app->logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().key, "ev.pairfail");
  EXPECT_TRUE(logs.back().text.starts_with("Pairing link rejected: ")) << logs.back().text;
  EXPECT_EQ(app->pending()->link, link) << "a refused link leaves the pending one";
}

TEST_F(ApiServer, PostOnlyRoutesRefuseOtherMethods) {
  for (const char* path : {"/api/send/file", "/api/upload"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(api("GET", path).body, "{\"code\":\"err.nofile\",\"error\":\"POST required\"}\n");
    EXPECT_EQ(api("PUT", path).body, "{\"code\":\"err.nofile\",\"error\":\"POST required\"}\n");
  }
  for (const char* path : {"/api/send/file", "/api/upload"}) {
    EXPECT_EQ(api("POST", path, "x").body,
              "{\"code\":\"err.send\",\"error\":\"request Content-Type isn't multipart/form-data\"}\n")
        << path;
  }
  // Every other route takes any method.
  EXPECT_EQ(api("DELETE", "/api/ping").status, 200);
}

TEST_F(ApiServer, BodyLimits) {
  const std::string big(kMaxBody + 1, ' ');
  // A route that reads its body refuses a larger one and closes the connection.
  auto a = api("POST", "/api/settings", big);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"code\":\"err.send\",\"error\":\"request body too large (more than 1048576 bytes)\"}\n");
  EXPECT_EQ(a.header("Connection"), "close");

  // Chunked: the size is known only while reading.
  const std::string head = "POST /api/settings HTTP/1.1\r\nHost: " + host() +
                           "\r\nX-Kitebarrow-Token: " + app->token() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunked = head;
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  auto c = exchange(port(), chunked);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, 400);
  EXPECT_NE(c[0].body.find("request body too large"), std::string::npos);

  // A body of the limit is read.
  std::string exact = "{\"view\":\"grid\"}";
  exact.resize(kMaxBody, ' ');
  a = api("POST", "/api/settings", exact);
  EXPECT_EQ(a.status, 200) << a.body;
}

// Every API route refuses a body one byte over the limit, whether its length is given
// or comes out only while it is read, and no handler acts on it.
TEST_F(ApiServer, EveryApiRouteRefusesABodyOverTheLimit) {
  const std::string too_large =
      "{\"code\":\"err.send\",\"error\":\"request body too large (more than 1048576 bytes)\"}\n";
  std::string json = "{\"id\":\"x\",\"link\":\"x\",\"text\":\"x\"}";
  json.resize(kMaxBody + 1, ' ');
  // The upload form's cap holds for what comes before the file: here an "id" part.
  const std::string form_head = "--b\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n";
  const std::string form = form_head + std::string(kMaxBody + 1 - form_head.size(), 'x') + "\r\n--b--\r\n";
  const std::string auth = "Host: " + host() + "\r\nX-Kitebarrow-Token: " + app->token() + "\r\n";
  const auto send = [&](const std::string& path, const std::string& type, const std::string& body, bool chunked) {
    std::string raw = "POST " + path + " HTTP/1.1\r\n" + auth + "Content-Type: " + type + "\r\nConnection: close\r\n";
    if (chunked) {
      raw += "Transfer-Encoding: chunked\r\n\r\n" + util::sprintf("%x", body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    const auto answers = exchange(port(), raw);
    return answers.empty() ? test_support::RawAnswer{} : answers.front();
  };
  ASSERT_GT(router->paths().size(), 60u);
  for (const auto& path : router->paths()) {
    SCOPED_TRACE(path);
    const bool multipart = path == "/api/send/file" || path == "/api/upload";
    const std::string want = too_large;
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "with length");
      const auto a = multipart ? send(path, "multipart/form-data; boundary=b", form, chunked)
                               : send(path, "application/json", json, chunked);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, want);
    }
  }
  EXPECT_FALSE(app->quit_requested());
  // A body of the limit still passes on a route that ignores it.
  std::string exact = "{}";
  exact.resize(kMaxBody, ' ');
  EXPECT_EQ(api("POST", "/api/devices/remove", exact).status, 200);
}

TEST_F(ApiServer, UnreadBodiesAreSkippedAndTheConnectionServesTheNext) {
  const std::string auth = "Host: " + host() + "\r\nX-Kitebarrow-Token: " + app->token() + "\r\n";
  const std::string body(5000, 'x');
  const std::string raw = "POST /api/ping HTTP/1.1\r\n" + auth + "Content-Length: 5000\r\n\r\n" + body +
                          "GET /api/ping HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n";
  const auto answers = exchange(port(), raw);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(answers[1].body, "{\"ok\":\"1\"}\n");
}

TEST_F(ApiServer, MalformedRequestsGet400) {
  const auto bad = exchange(port(), "GET /api/ping HTTP/1.1\r\nHost " + host() + "\r\n\r\n");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].status, 400);
  const auto badpath = request("GET", "/api/%zz", "Host: " + host() + "\r\n");
  EXPECT_EQ(badpath.status, 400);
}

TEST_F(ApiServer, ErrorAnswersCarryTheCodeOfTheError) {
  struct Case {
    const char* path;
    Error err;
    std::string code;
  };
  const std::vector<Case> cases{
      {"/t/user", uerr("err.nohost", "no paired host selected"), "err.nohost"},
      {"/t/reply", util::errorf("send: %w", node::ReplyError{"ERR: wrong code", "wrongcode"}.to_error()),
       "err.r.wrongcode"},
      {"/t/share", util::errorf("ls: %w", node::ShareError{"busy", "busy"}.to_error()), "err.s.busy"},
      {"/t/oldshare", node::ErrOldShareHost, "err.s.oldhost"},
      {"/t/identity", util::errorf("dial: %w", node::ErrIdentityMismatch), "err.identity"},
      {"/t/relay", node::ErrRelayLimited, "err.relaylimited"},
      {"/t/connect", util::errorf("%w: no route", node::ErrConnectFailed), "err.connect"},
      {"/t/self", node::ErrSelf, "err.self"},
      {"/t/empty", node::ErrEmptyMessage, "err.empty"},
      {"/t/other", Error("disk on fire"), "err.send"},
      // A user error wins over what it wraps.
      {"/t/userwraps", uerr("err.replyfail", util::errorf("%w: x", node::ErrConnectFailed)), "err.replyfail"},
  };
  for (const auto& c : cases) {
    router->handle_api(c.path, [e = c.err](Request&, Response&) -> Task<Reply> {
      Reply r(util::Json{{"ignored", true}});
      r.error = e;  // an error wins over a value
      co_return r;
    });
  }
  router->handle_api("/t/none", [](Request&, Response& res) -> Task<Reply> {
    res.set("Content-Type", "image/png");
    res.body = "PNG";
    co_return Reply();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto a = api("GET", c.path);
    EXPECT_EQ(a.status, 400);
    util::Json want = util::Json::object();
    want["code"] = c.code;
    want["error"] = c.err.message();
    EXPECT_EQ(a.body, json_text(want));
  }
  const auto none = api("GET", "/t/none");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "PNG");
  EXPECT_EQ(none.header("Content-Type"), "image/png");
  EXPECT_EQ(none.header("Cache-Control"), "");
}

TEST(ShareErrCode, FirstMatchThroughTheChain) {
  EXPECT_EQ(share_err_code(util::errorf("get: %w", node::ShareError{"not_found", ""}.to_error())), "err.s.not_found");
  EXPECT_EQ(share_err_code(util::errorf("x: %w", node::ErrOldShareHost)), "err.s.oldhost");
  EXPECT_EQ(share_err_code(node::ErrRelayLimited), "err.relaylimited");
  EXPECT_EQ(share_err_code(util::errorf("%w: refused", node::ErrConnectFailed)), "err.connect");
  EXPECT_EQ(share_err_code(uerr("err.nohost", "no paired host selected")), "err.nohost");
  EXPECT_EQ(share_err_code(Error("open: permission denied")), "err.s.io_error");
  EXPECT_EQ(share_err_code(node::ErrSelf), "err.s.io_error");
}

TEST_F(ApiServer, SettingsRouteErrors) {
  auto a = api("POST", "/api/settings", "{\"view\": ");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.body.starts_with("{\"code\":\"err.send\",\"error\":\"")) << a.body;
  a = api("POST", "/api/settings");
  EXPECT_EQ(a.body, "{\"code\":\"err.send\",\"error\":\"EOF\"}\n");
  a = api("POST", "/api/settings", "{\"relays\": \"nonsense\"}");
  EXPECT_TRUE(a.body.starts_with("{\"code\":\"err.relayaddr\",\"error\":\"invalid multiaddress \\\"nonsense\\\": "))
      << a.body;
  a = api("POST", "/api/settings", "{\"relays\": \"/ip4/1.2.3.4/tcp/4001\"}");
  EXPECT_EQ(a.body,
            "{\"code\":\"err.relayaddr\",\"error\":\"relay address must end with /p2p/RELAY_ID: invalid p2p "
            "multiaddr\"}\n");
  const std::string relay =
      "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN, /p2p/"
      "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  a = api("POST", "/api/settings", "{\"relays\": \"" + relay + "\", \"View\": \"grid\"} trailing");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(app->st().get().view, "grid");
  EXPECT_EQ(app->st().get().relays, relay);
}

TEST_F(ApiServer, QuitAnswersFirstThenQuits) {
  // The quit comes 300 ms after the answer: a busy machine may see it already, but never
  // sooner than 300 ms after the request went out.
  const auto sent = std::chrono::steady_clock::now();
  const auto a = api("POST", "/api/quit");
  EXPECT_EQ(a.body, "{\"ok\":\"1\"}\n");
  if (app->quit_requested()) EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
  EXPECT_EQ(api("POST", "/api/quit").status, 200);
  app->wait_quit();
  EXPECT_TRUE(app->quit_requested());
}

TEST_F(ApiServer, ShutdownClosesIdleConnectionsAtOnce) {
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context cio;
  tcp::socket s(cio);
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port())});
  const std::string req =
      "GET /api/ping HTTP/1.1\r\nHost: " + host() + "\r\nX-Kitebarrow-Token: " + app->token() + "\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::string in;
  boost::asio::read_until(s, boost::asio::dynamic_buffer(in), "}\n");
  // Were it not closed at once, the shutdown would wait its whole limit for it.
  const auto t0 = std::chrono::steady_clock::now();
  server->shutdown();
  started = false;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kShutdownLimit);
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(in), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

// The route table in its registration order.
TEST_F(ApiServer, RouteTableOrder) {
  const std::vector<std::string> want{"/api/ping",
                                      "/api/i18n",
                                      "/api/state",
                                      "/api/settings",
                                      "/api/host/start",
                                      "/api/host/stop",
                                      "/api/pairing/start",
                                      "/api/pairing/stop",
                                      "/api/pairing/email",
                                      "/api/pairing/qr.png",
                                      "/api/devices/remove",
                                      "/api/devices/ack",
                                      "/api/recv/open",
                                      "/api/recv/browse",
                                      "/api/pair/incoming",
                                      "/api/pair/dismiss",
                                      "/api/pair/confirm",
                                      "/api/hosts/select",
                                      "/api/hosts/remove",
                                      "/api/send/message",
                                      "/api/send/file",
                                      "/api/homes/refresh",
                                      "/api/homes/rename",
                                      "/api/ls",
                                      "/api/mkdir",
                                      "/api/thumb",
                                      "/api/file",
                                      "/api/download",
                                      "/api/upload",
                                      "/api/transfers/cancel",
                                      "/api/transfers/retry",
                                      "/api/transfers/clear",
                                      "/api/transfers/reveal",
                                      "/api/downloads/open",
                                      "/api/downloads/browse",
                                      "/api/recv/set",
                                      "/api/downloads/set",
                                      "/api/shares/add",
                                      "/api/shares/pick",
                                      "/api/shares/add-device",
                                      "/api/shares/remove",
                                      "/api/shares/rename",
                                      "/api/shares/open",
                                      "/api/grants",
                                      "/api/devices/inbox",
                                      "/api/received",
                                      "/api/received/reveal",
                                      "/api/lan/scan",
                                      "/api/messages/read",
                                      "/api/messages/reply",
                                      "/api/firewall/check",
                                      "/api/firewall/skip",
                                      "/api/firewall/apply",
                                      "/api/dev/open",
                                      "/api/shares/device",
                                      "/api/ctl",
                                      "/api/ctl/login",
                                      "/api/ctl/logout",
                                      "/api/ctl/cfg",
                                      "/api/ctl/rescan",
                                      "/api/update/check",
                                      "/api/update/apply",
                                      "/api/quit"};
  EXPECT_EQ(router->paths(), want);
  EXPECT_THROW(router->handle_api("/api/ping", {}), std::logic_error);
}

}  // namespace
}  // namespace kb::app
