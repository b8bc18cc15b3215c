// Mailing the pairing link: the address and language rules, the signed request the
// service gets, its answers mapped to codes, and the pairing window around them.
#include "app/pairing/invite_mail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/testing/api_server.hpp"
#include "app/testing/two_apps.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/update/testing/update_testing.hpp"

namespace kb::app {
namespace {

using util::Json;
namespace ut = update::testing;

TEST(InviteMail, AddressesAreTrimmedLowerCasedAndChecked) {
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  const struct {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"  Ann.Lee@Example.COM \t", "ann.lee@example.com"},
      {"o'neil+tag@mail.example.fi", "o'neil+tag@mail.example.fi"},
      {local64 + "@x.fi", local64 + "@x.fi"},
      {"a@" + label63 + ".fi", "a@" + label63 + ".fi"},
      {std::string(65, 'a') + "@x.fi", ""},
      {"a@" + std::string(64, 'b') + ".fi", ""},
      {"a@localhost", ""},  // one label
      {"a@-x.fi", ""},      // a label beginning with a hyphen
      {"a@x-.fi", ""},
      {"a b@x.fi", ""},
      {"@x.fi", ""},
      {"a@x.fi\nb@y.fi", ""},  // the whole text must match
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = invite_address(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(user_code(got.error()), "err.mailInvalid");
      EXPECT_EQ(got.error().message(), "invalid address");
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // 255 bytes or more is refused even when the pattern would take it.
  const std::string long_domain = "a@" + std::string(60, 'c') + "." + std::string(60, 'c') + "." +
                                  std::string(60, 'c') + "." + std::string(63, 'c') + ".example.fi";
  ASSERT_GE(long_domain.size(), 255u);
  EXPECT_FALSE(invite_address(long_domain));
}

TEST(InviteMail, LanguagesAndRefusalWords) {
  for (auto [in, want] : {std::pair{"en", "en"},
                          {"et", "et"},
                          {"fi", "fi"},
                          {"sv", "sv"},
                          {"EN", "fi"},
                          {"de", "fi"},
                          {"", "fi"},
                          {"en ", "fi"}}) {
    EXPECT_EQ(invite_lang(in), want) << in;
  }
  for (auto [word, code] : {std::pair{"busy", "err.mailLimit"},
                            {"limit_install", "err.mailLimit"},
                            {"limit_recipient", "err.mailLimit"},
                            {"clock_skew", "err.mailClock"},
                            {"invalid_email", "err.mailInvalid"},
                            {"", "err.mailFailed"},
                            {"Busy", "err.mailFailed"},
                            {"other", "err.mailFailed"}}) {
    EXPECT_EQ(invite_refusal_code(word), code) << word;
  }
  EXPECT_EQ(invite_signed_text(1700000000, "00ff", "a@x.fi", "sv", "fernhold://pair?v=2"),
            "KBW-INV\n1700000000\n00ff\na@x.fi\nsv\nfernhold://pair?v=2");
}

// A home with the invitation service on a local HTTPS server it trusts.
struct InviteApi : test_support::ApiServer {
  ut::TestCerts certs = ut::make_test_certs({"localhost"}, {"127.0.0.1"});
  std::unique_ptr<ut::UpdateServer> service;
  std::optional<std::string> old_cert_file;

  int p2p_port() override { return test_support::unused_p2p_port(); }
  void before_app() override {
    if (const char* f = std::getenv("SSL_CERT_FILE")) old_cert_file = f;
    ut::trust_ca(certs, dir.path());
    service = std::make_unique<ut::UpdateServer>(&certs);
    ::setenv("KBW_TEST_INVITE_URL", service->base().c_str(), 1);
  }
  void TearDown() override {
    ApiServer::TearDown();
    ::unsetenv("KBW_TEST_INVITE_URL");
    if (old_cert_file) {
      ::setenv("SSL_CERT_FILE", old_cert_file->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  Json post(const std::string& target, const std::string& body, int status) {
    const auto a = api("POST", target, body);
    EXPECT_EQ(a.status, status) << target << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  Json mail(const std::string& to, const std::string& lang, int status) {
    return post("/api/pairing/email", util::dump_compact(Json{{"to", to}, {"lang", lang}}), status);
  }
  void answer(int status, std::string body) { service->set("/v1/invite-mail", ut::Answer(status, std::move(body))); }
  std::vector<ut::SeenRequest> mails() {
    std::vector<ut::SeenRequest> out;
    for (auto& r : service->seen()) {
      if (r.target == "/v1/invite-mail") out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(InviteApi, AcceptedMailIsSignedAndKeepsTheWindowOpenHalfAnHour) {
  post("/api/host/start", "", 200);
  ASSERT_FALSE(app->node().pairing_info().valid);
  answer(200, R"({"ok":true,"messageId":"m-1"})");
  auto j = post("/api/pairing/email", R"({"TO":"  Ann@Example.com ","Lang":"EN"})", 200);
  EXPECT_EQ(j["sent"], true) << j.dump();
  EXPECT_EQ(j["to"], "ann@example.com");
  EXPECT_TRUE(j["state"].is_object());

  const auto info = app->node().pairing_info();
  ASSERT_TRUE(info.valid) << "a window was opened for the mail";
  EXPECT_GE(info.expires, std::chrono::system_clock::now() + std::chrono::minutes(29));

  const auto seen = mails();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Kitebarrow/0.4.8-test");
  auto body = Json::parse(seen[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << seen[0].body;
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "nonce", "to", "lang", "link", "pub", "sig"}));
  EXPECT_TRUE(body["ts"].is_number_integer());
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(body["ts"].get<std::int64_t>(), now_s);
  EXPECT_NE(seen[0].body.find("\"ts\":" + std::to_string(body["ts"].get<std::int64_t>()) + ","), std::string::npos)
      << "a bare integer";
  const std::string nonce = body["nonce"];
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body["to"], "ann@example.com");
  EXPECT_EQ(body["lang"], "fi");
  EXPECT_EQ(body["link"], app->pair_uri());
  EXPECT_NE(body["link"].get<std::string>().find(info.code), std::string::npos);

  // The signature is the identity's over the six lines.
  auto pub_raw = p2p::hex_decode(body["pub"].get<std::string>());
  auto sig = p2p::hex_decode(body["sig"].get<std::string>());
  ASSERT_TRUE(pub_raw && sig);
  EXPECT_EQ(sig->size(), 64u);
  auto pub = p2p::PublicKey::from_raw(p2p::KeyType::Ed25519, *pub_raw);
  ASSERT_TRUE(pub);
  EXPECT_EQ(p2p::PeerId::from_public_key(*pub), app->node().peer_id());
  const std::string text = invite_signed_text(body["ts"].get<std::int64_t>(), nonce, "ann@example.com", "fi",
                                              body["link"].get<std::string>());
  EXPECT_TRUE(pub->verify(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), *sig));

  // A second mail draws its own nonce; the window already reaching further stays.
  const auto before = app->node().pairing_info().expires;
  mail("b@x.fi", "sv", 200);
  ASSERT_EQ(mails().size(), 2u);
  EXPECT_NE(Json::parse(mails()[1].body)["nonce"], nonce);
  EXPECT_GE(app->node().pairing_info().expires, before);
  for (const auto& l : app->logs()) EXPECT_EQ(l.text.find(info.code), std::string::npos) << l.text;
}

TEST_F(InviteApi, EveryRefusalHasItsCode) {
  // The address is checked first, even with sharing off.
  auto j = mail(std::string(250, 'a') + "@x.fi", "en", 400);
  EXPECT_EQ(j["code"], "err.mailInvalid");
  EXPECT_EQ(j["error"], "invalid address");
  j = mail("a@x.fi", "en", 400);
  EXPECT_EQ(j["code"], "err.sharingoff");
  EXPECT_EQ(j["error"], "host not running");
  // A body whose object does not end within 2048 bytes; one that is no object.
  j = post("/api/pairing/email", R"({"to":"a@x.fi","lang":")" + std::string(2100, 'x') + "\"}", 400);
  EXPECT_EQ(j["code"], "err.mailInvalid");
  j = post("/api/pairing/email", R"({"to":5})", 400);
  EXPECT_EQ(j["code"], "err.mailInvalid");
  EXPECT_TRUE(mails().empty());

  post("/api/host/start", "", 200);
  const struct {
    int status;
    std::string body;
    std::string code;
    std::string error;
  } refusals[] = {
      {200, R"({"ok":false,"error":"busy"})", "err.mailLimit", "invite mail: HTTP 200 busy"},
      {429, R"({"error":"limit_recipient"})", "err.mailLimit", "invite mail: HTTP 429 limit_recipient"},
      {400, R"({"ok":false,"error":"clock_skew"})", "err.mailClock", "invite mail: HTTP 400 clock_skew"},
      {400, R"({"error":"invalid_email"})", "err.mailInvalid", "invite mail: HTTP 400 invalid_email"},
      {500, "", "err.mailFailed", "invite mail: HTTP 500 "},
      {200, "not json", "err.mailFailed", "invite mail: HTTP 200 "},
      {200, R"({"ok":"yes","error":7})", "err.mailFailed", "invite mail: HTTP 200 "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    answer(r.status, r.body);
    j = mail("a@x.fi", "en", 400);
    EXPECT_EQ(j["code"], r.code);
    EXPECT_EQ(j["error"], r.error);
  }
  // The window opened for the first mail stays, not lengthened by a refused one.
  const auto info = app->node().pairing_info();
  ASSERT_TRUE(info.valid);
  EXPECT_LT(info.expires, std::chrono::system_clock::now() + std::chrono::minutes(6));

  // No answer at all: the service's port closed.
  service.reset();
  j = mail("a@x.fi", "en", 400);
  EXPECT_EQ(j["code"], "err.mailOffline") << j.dump();
  for (const auto& l : app->logs()) EXPECT_EQ(l.text.find(info.code), std::string::npos) << l.text;
}

}  // namespace
}  // namespace kb::app
