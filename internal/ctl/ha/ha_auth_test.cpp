#include <gtest/gtest.h>

#include "internal/ctl/ha/ha.hpp"
#include "internal/ctl/testing/driver_fixture.hpp"
#include "internal/ctl/testing/fake_ha.hpp"

namespace kb::ctl {
namespace {

using httpc::testing::Mode;
using testing::FakeHa;
using testing::FakeHaOptions;
using util::Json;

const Json kHaOneLight =
    Json::parse(R"([{"entity_id":"light.desk","state":"on","attributes":{"friendly_name":"Desk","brightness":128,)"
                R"("supported_color_modes":["brightness"]}}])");

TEST(HaAddress, BaseAlwaysCarriesThePortAndOnlyOneMeansHttps) {
  struct Case {
    Config cfg;
    std::int64_t port;
    std::string base;
  } cases[] = {
      {{}, 0, "http://10.0.0.9:8123"},
      {{{"https", "1"}}, 0, "https://10.0.0.9:8123"},
      {{{"https", "true"}}, 443, "http://10.0.0.9:443"},
      {{{"https", "yes"}}, 80, "http://10.0.0.9:80"},
      {{{"https", "1"}}, 443, "https://10.0.0.9:443"},
  };
  for (const auto& c : cases) {
    Device d;
    d.addr = "10.0.0.9";
    d.port = c.port;
    d.cfg = c.cfg;
    EXPECT_EQ(ha::base(d), c.base);
  }
}

TEST(HaAddress, CacheKeyTakesTheFirst24BytesOfTheRefreshToken) {
  auto key = [](std::string refresh) {
    Device d;
    d.addr = "h";
    d.cfg["refresh"] = std::move(refresh);
    return ha::cache_key(d);
  };
  EXPECT_EQ(key("short"), "http://h:8123|short");
  EXPECT_EQ(key("abcdefghijklmnopqrstuvwx-one"), key("abcdefghijklmnopqrstuvwx-two"));
  EXPECT_NE(key("abcdefghijklmnopqrstuvwx"), key("Abcdefghijklmnopqrstuvwx"));
}

TEST(HaFlow, StepMappingInItsOrder) {
  struct Case {
    const char* what;
    int status;
    const char* answer;
    bool code_given;
    std::string want;  // the result as JSON, or "exchange:<code>"
  } cases[] = {
      {"403 wins over any body", 403, R"({"type":"create_entry","result":"c"})", false,
       R"({"ok":false,"err":"banned"})"},
      {"second factor asked", 200, R"({"type":"form","step_id":"mfa","errors":{}})", false,
       R"({"ok":false,"mfa":true,"flow":"F"})"},
      {"a wrong code asked again", 200, R"({"type":"form","step_id":"mfa","errors":{"base":"invalid_code"}})", true,
       R"({"ok":false,"mfa":true,"flow":"F","err":"invalid_code"})"},
      {"another module's step", 200, R"({"type":"form","step_id":"totp"})", false,
       R"({"ok":false,"mfa":true,"flow":"F"})"},
      {"another step after a code", 200, R"({"type":"form","step_id":"totp"})", true,
       R"({"ok":false,"err":"invalid_auth"})"},
      {"the first form again", 200, R"({"type":"form","step_id":"init","errors":{"base":"invalid_auth"}})", false,
       R"({"ok":false,"err":"invalid_auth"})"},
      {"the server's own text", 200, R"({"type":"form","step_id":"init","errors":{"base":"user_locked"}})", false,
       R"({"ok":false,"err":"user_locked"})"},
      {"form without errors", 200, R"({"type":"form"})", false, R"({"ok":false,"err":"invalid_auth"})"},
      {"too many tries", 200, R"({"type":"abort","reason":"too_many_retries"})", false,
       R"({"ok":false,"err":"banned"})"},
      {"aborted otherwise", 200, R"({"type":"abort","reason":"login_expired"})", false,
       R"({"ok":false,"err":"expired"})"},
      {"finished", 200, R"({"type":"create_entry","result":"the-code"})", false, "exchange:the-code"},
      {"unknown type", 200, R"({"type":"external"})", false, R"({"ok":false,"err":"no_flow"})"},
      {"nothing decoded after a 401", 401, "null", false, R"({"ok":false,"err":"no_flow"})"},
  };
  for (const auto& c : cases) {
    const auto v = ha::map_step(ha::flow_step_of(c.status, Json::parse(c.answer)), "F", c.code_given);
    const std::string got = v.exchange_code ? "exchange:" + *v.exchange_code : util::dump_compact(to_json(v.result));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// A signed-in device: a fake server, a device on it and what it saved.
class HaAuth : public testing::DriverTest {
 protected:
  template <class T>
  T on_strand(Task<T> t) {
    return asio::co_spawn(asio::make_strand(io), std::move(t), asio::use_future).get();
  }
  Device device(Config cfg = {}) {
    Device d = at(fake->server(), std::move(cfg));
    d.save_cfg = [this](Config c) {
      std::lock_guard lk(mu);
      saved.push_back(std::move(c));
    };
    return d;
  }
  LoginResult login(const Device& d, std::string user, std::string pass, std::string flow = {}, std::string code = {}) {
    auto r = on_strand(ha_login(*ctl, d, user, pass, flow, code));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(LoginResult{});
  }
  // Signs in and gives the device as the store would hold it afterwards.
  Device signed_in(Config cfg = {}) {
    Device d = device(cfg);
    EXPECT_TRUE(login(d, "ann", "correct horse").ok);
    std::lock_guard lk(mu);
    for (auto& [k, v] : saved.back()) {
      if (v.empty()) {
        d.cfg.erase(k);
      } else {
        d.cfg[k] = v;
      }
    }
    return d;
  }
  Outcome read(const Device& d) { return on_strand(ctl->run("ha", d, Cmd{})); }
  std::vector<Config> saves() {
    std::lock_guard lk(mu);
    return saved;
  }

  std::unique_ptr<FakeHa> fake = std::make_unique<FakeHa>(io.get_executor());
  std::mutex mu;
  std::vector<Config> saved;  // guarded by mu
};

TEST_F(HaAuth, SignInWithASecondFactorSavesOnlyTheRefreshToken) {
  fake = std::make_unique<FakeHa>(io.get_executor(), FakeHaOptions{.mfa_code = "123456"});
  const Device d = device({{"https", "0"}, {"token", "old-long-lived"}, {"entities", "light.desk"}});
  const LoginResult first = login(d, "ann", "correct horse");
  EXPECT_EQ(util::dump_compact(to_json(first)), R"({"ok":false,"mfa":true,"flow":"flow1"})");
  EXPECT_EQ(util::dump_compact(fake->last_json("/auth/login_flow")),
            R"({"client_id":"https://kitebarrow.app/","handler":["homeassistant",null],)"
            R"("redirect_uri":"https://kitebarrow.app/ha-auth"})");
  EXPECT_EQ(util::dump_compact(fake->last_json("/auth/login_flow/flow1")),
            R"({"client_id":"https://kitebarrow.app/","username":"ann","password":"correct horse"})");
  EXPECT_TRUE(saves().empty());

  EXPECT_EQ(util::dump_compact(to_json(login(d, "", "", "flow1", "000000"))),
            R"({"ok":false,"mfa":true,"flow":"flow1","err":"invalid_code"})");
  EXPECT_EQ(util::dump_compact(to_json(login(d, "", "", "flow1", "123456"))), R"({"ok":true})");
  EXPECT_EQ(util::dump_compact(fake->last_json("/auth/login_flow/flow1")),
            R"({"client_id":"https://kitebarrow.app/","code":"123456"})");
  auto exchanged = fake->last_form("/auth/token");
  EXPECT_EQ(exchanged["grant_type"], "authorization_code");
  EXPECT_EQ(exchanged["client_id"], "https://kitebarrow.app/");
  EXPECT_EQ(fake->server().seen().back().header("Content-Type"), "application/x-www-form-urlencoded");

  // Only the driver's own keys go to the store: "https" and "entities" stay as stored.
  ASSERT_EQ(saves().size(), 1u);
  const Config s = saves()[0];
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(fake->live_refresh().count(s.at("refresh")), 1u);
  EXPECT_EQ(s.at("token"), "");

  // The access token of the exchange is used at once: no refresh before the first read.
  Device in = d;
  in.cfg.erase("token");
  in.cfg["refresh"] = s.at("refresh");
  fake->set_states(kHaOneLight);
  EXPECT_EQ(read(in).state.type, "light");
  EXPECT_EQ(fake->count("/auth/token"), 1);
}

TEST_F(HaAuth, RefusedSignInsEndInTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(FakeHa&)> arrange;
    std::vector<std::pair<std::string, std::string>> tries;  // user and password
    std::string last;                                        // the result of the last try
  } cases[] = {
      {"wrong password", {}, {{"ann", "nope"}}, R"({"ok":false,"err":"invalid_auth"})"},
      {"too many tries", {}, {{"ann", "a"}, {"ann", "b"}, {"ann", "c"}}, R"({"ok":false,"err":"banned"})"},
      {"aborted flow",
       [](FakeHa& f) { f.abort_next("login_expired"); },
       {{"ann", "correct horse"}},
       R"({"ok":false,"err":"expired"})"},
  };
  for (const auto& c : cases) {
    fake = std::make_unique<FakeHa>(io.get_executor());
    if (c.arrange) c.arrange(*fake);
    const Device d = device();
    LoginResult r;
    std::string flow;
    for (const auto& [user, pass] : c.tries) {
      r = login(d, user, pass, flow);
      flow = "flow1";  // the same flow again, as the page does after a wrong password
    }
    EXPECT_EQ(util::dump_compact(to_json(r)), c.last) << c.what;
    EXPECT_EQ(fake->count("/auth/token"), 0) << c.what;
  }
  EXPECT_TRUE(saves().empty());
  // A flow the server does not know, and a server that refuses the flow outright.
  EXPECT_EQ(login(device(), "ann", "correct horse", "flow-gone").err, "no_flow");
  httpc::testing::TestServer refusing(io.get_executor(), [](const httpc::testing::Seen&) {
    return httpc::testing::Answer{403, "{}"};
  });
  Device d = at(refusing);
  EXPECT_EQ(on_strand(ha_login(*ctl, d, "ann", "x", "", ""))->err, "banned");
  refusing.set_handler([](const httpc::testing::Seen&) { return httpc::testing::Answer{401, "{}"}; });
  EXPECT_EQ(on_strand(ha_login(*ctl, d, "ann", "x", "", ""))->err, "no_flow");
}

TEST_F(HaAuth, AccessTokensAreRefreshedWithin90SecondsOfTheirEnd) {
  fake = std::make_unique<FakeHa>(io.get_executor(), FakeHaOptions{.expires_in = 300});
  fake->set_states(kHaOneLight);
  const Device d = signed_in();
  EXPECT_EQ(read(d).state.type, "light");
  ft->advance(std::chrono::seconds(209));  // 91 s left: still used
  EXPECT_EQ(read(d).state.type, "light");
  EXPECT_EQ(fake->count("/auth/token"), 1);
  ft->advance(std::chrono::seconds(1));  // exactly 90 s left: refreshed
  EXPECT_EQ(read(d).state.type, "light");
  EXPECT_EQ(fake->count("/auth/token"), 2);
  auto refresh = fake->last_form("/auth/token");
  EXPECT_EQ(refresh["grant_type"], "refresh_token");
  EXPECT_EQ(refresh["refresh_token"], d.cfg.at("refresh"));

  // A missing or zero lifetime counts as 1800 s.
  fake = std::make_unique<FakeHa>(io.get_executor(), FakeHaOptions{.expires_in = 0});
  fake->set_states(kHaOneLight);
  const Device z = signed_in();
  ft->advance(std::chrono::seconds(1709));
  EXPECT_EQ(read(z).state.type, "light");
  EXPECT_EQ(fake->count("/auth/token"), 1);
  ft->advance(std::chrono::seconds(1));
  EXPECT_EQ(read(z).state.type, "light");
  EXPECT_EQ(fake->count("/auth/token"), 2);
}

TEST_F(HaAuth, ARejectedAccessTokenIsRenewedOnceAndARejectedRefreshTokenAsksForSignIn) {
  fake->set_states(kHaOneLight);
  const Device d = signed_in();
  fake->expire_access();
  EXPECT_EQ(read(d).state.type, "light");  // 401, a forced refresh, the same request again
  EXPECT_EQ(fake->count("/api/states"), 2);
  EXPECT_EQ(fake->count("/auth/token"), 2);

  // Mid-session the server drops the refresh token: a sign-in is needed, without error.
  fake->expire_access();
  fake->reject_refresh();
  const Outcome out = read(d);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(json_of(out), R"({"type":"switch","model":"Home Assistant","need":"login","err":"auth","ts":1700000000})");
  EXPECT_FALSE(ha::tokens(*ctl).find(ha::cache_key(d)));
  EXPECT_EQ(on_strand(ha::bearer(*ctl, d, false)).error().message(), "device needs a password");

  // Another refusal than the four is an error of its own.
  httpc::testing::TestServer failing(io.get_executor(), [](const httpc::testing::Seen&) {
    return httpc::testing::Answer{500, R"({"message":"oops"})"};
  });
  Device f = at(failing, {{"refresh", "r"}});
  EXPECT_EQ(on_strand(ha::bearer(*ctl, f, false)).error().message(), "Home Assistant: no access token (HTTP 500)");
}

TEST_F(HaAuth, ALongLivedTokenIsSentAsItIsAndNeverRetried) {
  fake->set_states(kHaOneLight);
  const Device d = device({{"token", "long-lived-token"}, {"refresh", "ignored"}});
  const Outcome out = read(d);
  EXPECT_EQ(out.state.need, "login");
  EXPECT_EQ(out.state.err, "auth");
  EXPECT_EQ(fake->count("/api/states"), 1);
  EXPECT_EQ(fake->count("/auth/token"), 0);
  EXPECT_EQ(fake->server().seen().back().header("Authorization"), "Bearer long-lived-token");
  EXPECT_EQ(on_strand(ha::bearer(*ctl, d, true)).value(), "long-lived-token");
}

TEST_F(HaAuth, AServerThatIsDownIsAnErrorAndNoTokenAppearsInIt) {
  const Device d = signed_in();
  const Device gone_dev = [&] {
    Device g = d;
    g.port = httpc::testing::closed_port(io.get_executor());
    return g;
  }();
  auto r = on_strand(ha_login(*ctl, gone_dev, "ann", "correct horse", "", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "POST http://127.0.0.1:" + std::to_string(gone_dev.port) + "/auth/login_flow: connection refused");
  const Outcome out = read(gone_dev);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(),
            "POST http://127.0.0.1:" + std::to_string(gone_dev.port) + "/auth/token: connection refused");
  EXPECT_EQ(out.state.type, "switch");
  EXPECT_EQ(out.state.model, "Home Assistant");
  EXPECT_EQ(out.err->message().find(d.cfg.at("refresh")), std::string::npos);
}

// What a server says goes on to the sign-in's answer cut short: a decoder quoting an
// answer cut at 4 MiB, and the server's own complaint about the login.
TEST_F(HaAuth, AServersLongTextsReachTheSignInCutShort) {
  const std::string huge(5 << 20, 'x'), complaint(100000, 'y');
  httpc::testing::TestServer srv(io.get_executor(), [&](const httpc::testing::Seen& s) {
    if (s.path() == "/auth/login_flow") return httpc::testing::Answer{200, R"({"flow_id":")" + huge + "\"}"};
    return httpc::testing::Answer{200, R"({"type":"form","step_id":"init","errors":{"base":")" + complaint + "\"}}"};
  });
  const Device d = at(srv);
  auto oversized = on_strand(ha_login(*ctl, d, "ann", "x", "", ""));
  ASSERT_FALSE(oversized);
  EXPECT_TRUE(oversized.error().message().starts_with("bad answer (HTTP 200): ")) << oversized.error().message();
  EXPECT_LE(oversized.error().message().size(), util::kOutsideTextLimit);

  auto refused = on_strand(ha_login(*ctl, d, "ann", "x", "flow1", ""));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->err, util::outside_text(complaint));
}

TEST_F(HaAuth, SignOutRevokesAndClearsBothTokens) {
  fake->set_states(kHaOneLight);
  const Device d = signed_in({{"https", "0"}});
  const std::string refresh = d.cfg.at("refresh");
  on_strand(ha_logout(*ctl, d));
  auto revoke = fake->last_form("/auth/revoke");
  EXPECT_EQ(revoke["token"], refresh);
  EXPECT_EQ(revoke["action"], "revoke");
  EXPECT_TRUE(fake->live_refresh().empty());
  EXPECT_FALSE(ha::tokens(*ctl).find(ha::cache_key(d)));
  EXPECT_EQ(saves().back(), (Config{{"refresh", ""}, {"token", ""}}));

  // Not signed in: nothing is sent, the settings are saved all the same.
  const auto before = fake->server().seen().size();
  on_strand(ha_logout(*ctl, device({{"token", ""}})));
  EXPECT_EQ(fake->server().seen().size(), before);
  EXPECT_EQ(saves().size(), 3u);
}

TEST_F(HaAuth, StoredTokensGoOnlyToTheRecordedDevice) {
  fake->set_states(kHaOneLight);
  Device d = signed_in();
  d.recorded_mac = "aa:bb:cc:dd:ee:01";
  {
    std::lock_guard lk(ft->mu);
    ft->arp["127.0.0.1"] = "aa:bb:cc:dd:ee:02";
  }
  const auto before = fake->server().seen().size();
  const Outcome out = read(d);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "device changed: another device answers at this address");
  on_strand(ha_logout(*ctl, d));
  EXPECT_EQ(fake->server().seen().size(), before);
}

TEST_F(HaAuth, HttpsReachesAServerOnlyWhenItsCaIsTrusted) {
  fake = std::make_unique<FakeHa>(io.get_executor(), FakeHaOptions{}, Mode::tls);
  fake->set_states(kHaOneLight);
  Device d = device({{"https", "1"}});
  auto untrusted = on_strand(ha_login(*ctl, d, "ann", "correct horse", "", ""));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(fake->server().seen().empty());

  Options o = testing::fake_options(ft);
  o.trust_pem = fake->server().cert().cert_pem;
  ctl = std::make_unique<Controller>(io.get_executor(), o);
  EXPECT_TRUE(login(d, "ann", "correct horse").ok);
  d.cfg["refresh"] = saves().back().at("refresh");
  EXPECT_EQ(read(d).state.type, "light");
  for (const auto& s : fake->server().seen()) EXPECT_TRUE(s.tls) << s.target;
}

}  // namespace
}  // namespace kb::ctl
