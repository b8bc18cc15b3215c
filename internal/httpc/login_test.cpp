#include "internal/httpc/login.hpp"

#include <gtest/gtest.h>

#include "internal/httpc/testing/test_server.hpp"
#include "internal/util/testing/io_threads.hpp"

namespace kb::httpc {
namespace {

using testing::Answer;
using testing::Seen;
using testing::TestServer;

TEST(DigestLogin, AnswersFixedChallengesAsTheRfcsAndTheCamerasWant) {
  struct Case {
    const char* what;
    const char* challenge;
    const char* method;
    const char* path;
    const char* user;
    const char* pass;
    const char* cnonce;
    const char* want;
  } cases[] = {
      {"RFC 2617's example",
       R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
       R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
       "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b",
       R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
       R"(uri="/dir/index.html", response="6629fae49393a05397450978507c4ef1", )"
       R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000001, cnonce="0a4f113b")"},
      {"RFC 7616's MD5 example, algorithm kept as given",
       R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=MD5, )"
       R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")",
       "GET", "/dir/index.html", "Mufasa", "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       R"(Digest username="Mufasa", realm="http-auth@example.org", nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", )"
       R"(uri="/dir/index.html", response="8ca523f5e9506fed4657c9700eebdbec", )"
       R"(opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", qop=auth, nc=00000001, )"
       R"(cnonce="f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", algorithm=MD5)"},
      {"MD5-sess in any case, names in any case, a later name wins, the query in the uri",
       R"(digest REALM="cam", Nonce="old", nonce=abc, qop=auth, algorithm=md5-SESS)", "POST",
       "/onvif/device_service?x=1", "admin", "pw", "0123456789abcdef",
       R"(Digest username="admin", realm="cam", nonce="abc", uri="/onvif/device_service?x=1", )"
       R"(response="6193257011435a6585072f7db436b9dc", qop=auth, nc=00000001, cnonce="0123456789abcdef", )"
       R"(algorithm=md5-SESS)"},
      {"no qop and an empty opaque: the old form", R"(Digest realm="cam", nonce="abc", opaque="")", "GET", "/snap.jpg",
       "admin", "pw", "0123456789abcdef",
       R"(Digest username="admin", realm="cam", nonce="abc", uri="/snap.jpg", response="490ece40784e5ff13d94d0f1b8e78228")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_authorization(c.challenge, c.method, c.path, c.user, 1, c.pass, c.cnonce), c.want) << c.what;
  }
  const std::string fresh = digest_authorization(cases[0].challenge, "GET", "/", "u", 1, "p");
  const auto at = fresh.find("cnonce=\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(fresh.find('"', at + 8) - (at + 8), 16u) << fresh;
  EXPECT_EQ(basic_authorization("admin", "pw"), "Basic YWRtaW46cHc=");
}

class LoginExchange : public ::testing::Test {
 protected:
  Result<Response> send(std::string url, std::string user) {
    return testing::run_on(io, send_with_login(client, "GET", std::move(url), {}, {}, std::move(user), "pw", 1024));
  }
  asio::io_context io;
  util::testing::IoThreads threads{io, 2};
  Client client{camera_profile()};
};

TEST_F(LoginExchange, A401IsAnsweredOnceByItsSchemeAndAnUnknownSchemeEndsWithoutBody) {
  struct Case {
    const char* challenge;
    const char* user;
    std::size_t requests;
    int status;
    const char* body;
    const char* auth_prefix;
  } cases[] = {
      {R"(Digest realm="r", nonce="n", qop="auth")", "admin", 2, 200, "in", "Digest username=\"admin\""},
      {R"(Basic realm="r")", "admin", 2, 200, "in", "Basic YWRtaW46cHc="},
      {R"(Bearer realm="r")", "admin", 1, 401, "", nullptr},
      {R"(Basic realm="r")", "", 1, 401, "refused", nullptr},  // no user: the refusal as it came
  };
  for (const auto& c : cases) {
    TestServer srv(io.get_executor(), [&](const Seen& s) {
      if (s.header("Authorization").empty()) return Answer{401, "refused", {{"WWW-Authenticate", c.challenge}}};
      return Answer{200, "in", {}};
    });
    auto r = send(srv.base() + "/snap.jpg?q=1", c.user);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.challenge;
    EXPECT_EQ(r->body, c.body) << c.challenge;
    const auto seen = srv.seen();
    ASSERT_EQ(seen.size(), c.requests) << c.challenge;
    if (c.auth_prefix) {
      EXPECT_TRUE(seen[1].header("Authorization").starts_with(c.auth_prefix)) << seen[1].header("Authorization");
    }
    if (c.requests == 2 && std::string(c.challenge).starts_with("Digest")) {
      EXPECT_NE(seen[1].header("Authorization").find(R"(uri="/snap.jpg?q=1")"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kb::httpc
