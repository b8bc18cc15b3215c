#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>

#include "internal/httpc/httpc.hpp"
#include "internal/httpc/testing/test_server.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::httpc {
namespace {

using testing::Answer;
using testing::Mode;
using testing::run_on;
using testing::Seen;
using testing::TestServer;

class HttpClient : public ::testing::Test {
 protected:
  Result<Response> get(Client& c, std::string url, Headers h = {}, std::size_t cap = 1 << 20) {
    Request rq;
    rq.url = std::move(url);
    rq.headers = std::move(h);
    return run_on(io, c.send(std::move(rq), cap));
  }
  asio::io_context io;
  util::testing::IoThreads threads{io, 2};
};

TEST_F(HttpClient, AnswersWithStatusHeadersAndBodyAndSendsTheRequestAsGiven) {
  TestServer srv(io.get_executor(), [](const Seen&) { return Answer{201, "{\"a\":1}", {{"X-Thing", "y"}}}; });
  Client c(plain_profile());
  Request rq;
  rq.method = "POST";
  rq.url = srv.base() + "/p/q?x=1&y=2";
  rq.headers = {{"Content-Type", "application/json"}};
  rq.body = "{}";
  auto r = run_on(io, c.send(rq, 100));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"a\":1}");
  EXPECT_EQ(r->header("x-thing"), "y");
  EXPECT_FALSE(r->cut);
  const auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/p/q?x=1&y=2");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
}

TEST_F(HttpClient, ReadsTheBodyOnlyUpToTheCap) {
  TestServer srv(io.get_executor(), [](const Seen&) { return Answer{200, std::string(5 << 20, 'x')}; });
  // The cut, not the time limit, must end the read, however slowly a loaded machine moves
  // 4 MiB.
  auto profile = plain_profile();
  profile.timeout = util::testing::kHangGuard;
  Client c(profile);
  auto r = get(c, srv.base() + "/", {}, 4 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), std::size_t{4} << 20);
  EXPECT_TRUE(r->cut);
}

TEST_F(HttpClient, FailuresNameTheRequestWithoutQueryOrUserAndMeanByCode) {
  const std::uint16_t closed = testing::closed_port(io.get_executor());
  Client c(plain_profile());
  auto r = get(c, "http://admin:secret@127.0.0.1:" + std::to_string(closed) + "/cm?password=pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET http://127.0.0.1:" + std::to_string(closed) + "/cm: connection refused");

  TestServer silent(io.get_executor(), [](const Seen&) { return Answer{.hang = true}; });
  Profile quick = plain_profile();
  quick.timeout = std::chrono::milliseconds(300);
  Client q(quick);
  auto t = get(q, silent.base() + "/status?token=abc");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "GET " + silent.base() + "/status: i/o timeout");
  EXPECT_TRUE(is_timeout(t.error()));

  TestServer closer(io.get_executor(), [](const Seen&) { return Answer{.close_without_answer = true}; });
  auto e = get(c, closer.base() + "/");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "GET " + closer.base() + "/: EOF");
  EXPECT_FALSE(is_timeout(e.error()));

  auto bad = get(c, "ftp://127.0.0.1/x");
  ASSERT_FALSE(bad);
}

// A device at 192.168.1.20 that redirects: a client follows only to the device itself,
// never to this computer's loopback or another host of the network, and changes the
// scheme only from "http" to "https", and only where its profile allows.
TEST_F(HttpClient, FollowsRedirectsOnlyOnTheDevicesOwnHost) {
  TestServer device(
      io.get_executor(),
      [](const Seen& s) {
        if (s.path() == "/start") return Answer{302, "", {{"Location", s.query()}}};
        return Answer{200, std::string(s.tls ? "tls " : "") + "device " + s.path()};
      },
      Mode::both);
  TestServer elsewhere(io.get_executor(), [](const Seen&) { return Answer{200, "elsewhere"}; });
  struct Case {
    const char* name;
    std::string start;     // where the request goes
    std::string location;  // where the device sends it
    Profile profile;
    std::string body;  // the answer followed to; empty: the error below
    std::string err;
  };
  const std::string at = "http://192.168.1.20/start";
  const std::string refused_host = "GET " + at + ": redirect to another host";
  const std::string refused_scheme = "GET " + at + ": redirect to another scheme";
  const std::vector<Case> cases = {
      {"a path", at, "/next", plain_profile(), "device /next", ""},
      {"the same host", at, "http://192.168.1.20/next", plain_profile(), "device /next", ""},
      {"the same host on another port", at, "http://192.168.1.20:8080/next", plain_profile(), "device /next", ""},
      {"loopback", at, "http://127.0.0.1/admin", plain_profile(), "", refused_host},
      {"localhost", at, "http://localhost/admin", plain_profile(), "", refused_host},
      {"loopback by another spelling", at, "http://0x7f.1/admin", plain_profile(), "", refused_host},
      {"another host", at, "http://192.168.1.200/admin", plain_profile(), "", refused_host},
      {"another host without scheme", at, "//192.168.1.200/admin", plain_profile(), "", refused_host},
      {"another host on the old-device client", at, "http://192.168.1.200/admin", old_device_profile(false), "",
       refused_host},
      {"to https on a plain-HTTP client", at, "https://192.168.1.20/next", plain_profile(), "", refused_scheme},
      {"to https on the old-device client", at, "https://192.168.1.20/next", old_device_profile(false),
       "tls device /next", ""},
      {"back to http", "https://192.168.1.20/start", "http://192.168.1.20/next", old_device_profile(true), "",
       "GET https://192.168.1.20/start: redirect to another scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostMap hosts({{"192.168.1.20", device.port()},
                            {"127.0.0.1", elsewhere.port()},
                            {"localhost", elsewhere.port()},
                            {"0x7f.1", elsewhere.port()},
                            {"192.168.1.200", elsewhere.port()}});
    Client client(c.profile, hosts.dialer());
    auto r = get(client, c.start + "?" + c.location, {{"Authorization", "Basic eDp5"}});
    if (c.body.empty()) {
      if (r) {
        ADD_FAILURE() << "followed to " << r->body;
        continue;
      }
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(hosts.dialled().size(), 1u);
      continue;
    }
    if (!r) {
      ADD_FAILURE() << r.error().message();
      continue;
    }
    EXPECT_EQ(r->body, c.body);
    for (const auto& d : hosts.dialled()) EXPECT_TRUE(d.starts_with("192.168.1.20:")) << d;
  }
  EXPECT_TRUE(elsewhere.seen().empty());
  for (const Seen& s : device.seen()) EXPECT_EQ(s.header("Authorization"), "Basic eDp5") << s.target;

  Client cam(camera_profile(), testing::HostMap({{"192.168.1.20", device.port()}}).dialer());
  auto first = get(cam, at + "?/next");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->header("Location"), "/next");
}

TEST_F(HttpClient, EveryConnectionGoesThroughTheDialer) {
  TestServer srv(io.get_executor(), [](const Seen& s) {
    if (s.path() == "/a") return Answer{302, "", {{"Location", "/b"}}};
    return Answer{200, "ok"};
  });
  auto dialled = std::make_shared<std::atomic<int>>(0);
  Dialer base = system_dialer();
  Client c(plain_profile(), [dialled, base](std::string host, std::uint16_t port) {
    ++*dialled;
    return base(std::move(host), port);
  });
  auto r = get(c, srv.base() + "/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(*dialled, 2);
}

TEST_F(HttpClient, VerifiedClientsRefuseAnUnknownCertificateAndTheOldDeviceClientSpeaksTls10) {
  TestServer srv(
      io.get_executor(),
      [](const Seen&) {
        return Answer{200, "secret"};
      },
      Mode::tls, TLS1_VERSION);
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  Client verified(plain_profile());
  auto v = get(verified, url);
  EXPECT_FALSE(v);

  Client old(old_device_profile(true));
  auto o = get(old, url);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->body, "secret");
  EXPECT_TRUE(srv.seen().at(0).tls);

  Client modern(old_device_profile(false));
  auto m = get(modern, url);
  EXPECT_FALSE(m);  // TLS 1.0 stays off on every other client
}

// The system's roots are read once and shared; a certificate one client trusts on top of
// them must not reach clients made before or after it.
TEST_F(HttpClient, FurtherTrustStaysWithItsOwnClient) {
  TestServer srv(
      io.get_executor(),
      [](const Seen&) {
        return Answer{200, "ok"};
      },
      Mode::tls);
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  Client before(plain_profile());
  Client trusting(plain_profile(srv.cert().cert_pem));
  Client after(plain_profile());
  auto t = get(trusting, url);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->body, "ok");
  EXPECT_FALSE(get(before, url));
  EXPECT_FALSE(get(after, url));
}

}  // namespace
}  // namespace kb::httpc
