#include <gtest/gtest.h>

#include "internal/ctl/testing/driver_fixture.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::ctl {
namespace {

using httpc::testing::Answer;
using httpc::testing::Seen;
using httpc::testing::TestServer;

class Dispatcher : public testing::DriverTest {};

TEST_F(Dispatcher, AnUnknownKindGivesTheZeroStateWithoutTouchingAnything) {
  for (const char* kind : {"", "nope"}) {
    Device d;
    d.addr = "192.168.1.40";
    auto o = run(kind, d, R"({"on":true})");
    EXPECT_EQ(err_of(o), "no control for this device") << kind;
    EXPECT_TRUE(o.err->is(err_no_control()));
    EXPECT_EQ(json_of(o), R"({"type":"","ts":0})") << kind;
  }
}

TEST_F(Dispatcher, ReadsOfOneDeviceWaitForItsLockWhileAnotherDeviceGoesOn) {
  TestServer dev(io.get_executor(), [](const Seen& s) {
    if (s.path() == "/shelly") return Answer{200, R"({"type":"SHSW-1"})"};
    return Answer{200, R"({"relays":[{"ison":true}]})"};
  });
  auto lock = ctl->lock_for("shelly|127.0.0.1");
  EXPECT_EQ(lock, ctl->lock_for("shelly|127.0.0.1"));  // one mutex per key
  EXPECT_NE(lock, ctl->lock_for("tasmota|127.0.0.1"));
  ASSERT_TRUE(httpc::testing::run_on(io, lock->lock()));
  auto held = asio::co_spawn(io, ctl->run("shelly", at(dev), Cmd{}), asio::use_future);
  Device other = at(dev);
  other.addr = "localhost";  // another lock key, the same fake
  auto o = run("shelly", other);
  EXPECT_EQ(err_of(o), "");
  for (const auto& s : dev.seen()) EXPECT_EQ(s.header("Host"), "localhost:" + std::to_string(dev.port()));
  EXPECT_NE(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  lock->unlock();
  auto first = held.get();
  EXPECT_EQ(first.err, std::nullopt);
  EXPECT_EQ(first.state.ts, 1700000000);
}

TEST_F(Dispatcher, TheTimeIsSetOnFailedAnswersToo) {
  const std::uint16_t closed = httpc::testing::closed_port(io.get_executor());
  Device d;
  d.addr = "127.0.0.1";
  d.port = closed;
  auto o = run("tasmota", d);
  EXPECT_EQ(err_of(o), "GET http://127.0.0.1:" + std::to_string(closed) + "/cm: connection refused");
  EXPECT_EQ(o.state.ts, 1700000000);
  EXPECT_EQ(o.state.err, err_of(o));
}

TEST_F(Dispatcher, JsonExchangesClassifyTheAnswer) {
  TestServer dev(io.get_executor(), [](const Seen& s) {
    if (s.path() == "/403") return Answer{403, R"({"ok":true})"};
    if (s.path() == "/401") return Answer{401, "no"};
    if (s.path() == "/500") return Answer{500, R"({"a":1})"};
    if (s.path() == "/html") return Answer{200, "<html></html>", {{"Content-Type", "text/html"}}};
    if (s.path() == "/big") return Answer{200, "[" + std::string(5 << 20, ' ') + "1]"};
    if (s.path() == "/null") return Answer{200, "null"};
    return Answer{200, s.header("Content-Type") + "|" + s.body};
  });
  // No case here is about the time limit: a loaded machine may take long over the 5 MiB.
  Options patient_options = testing::fake_options(ft);
  patient_options.client_timeout = util::testing::kHangGuard;
  Controller patient(io.get_executor(), std::move(patient_options));
  struct Case {
    const char* path;
    int status;
    std::string err;  // empty: none; a prefix otherwise
  } cases[] = {
      {"/403", 403, "device needs a password"},  {"/401", 401, "device needs a password"}, {"/500", 500, ""},
      {"/html", 200, "bad answer (HTTP 200): "}, {"/big", 200, "bad answer (HTTP 200): "}, {"/null", 200, ""},
  };
  for (const auto& c : cases) {
    util::Json out;
    auto ex = httpc::testing::run_on(
        io, http_json(*patient.plain_client(), "GET", dev.base() + c.path, std::nullopt, {}, &out));
    EXPECT_EQ(ex.status, c.status) << c.path;
    if (c.err.empty()) {
      EXPECT_FALSE(ex.err) << c.path << ": " << ex.err->message();
    } else {
      ASSERT_TRUE(ex.err) << c.path;
      EXPECT_TRUE(ex.err->message().starts_with(c.err)) << c.path << ": " << ex.err->message();
      if (c.err.starts_with("bad answer")) {
        EXPECT_GT(ex.err->message().size(), c.err.size()) << "the decoder's own text follows";
        EXPECT_NE(ex.err->cause(), nullptr);
      }
    }
  }
  // A 403 is the password error even when no decode is asked for.
  auto bare = httpc::testing::run_on(
      io, http_json(*patient.plain_client(), "GET", dev.base() + "/403", std::nullopt, {}, nullptr));
  ASSERT_TRUE(bare.err);
  EXPECT_TRUE(bare.err->is(err_need_password()));
  // A body goes as JSON; the headers are set as given.
  auto echo = httpc::testing::run_on(
      io, http_json(*patient.plain_client(), "POST", dev.base() + "/echo", std::string("{}"), {{"X-A", "b"}}, nullptr));
  EXPECT_EQ(echo.status, 200);
  const Seen last = dev.seen().back();
  EXPECT_EQ(last.header("Content-Type"), "application/json");
  EXPECT_EQ(last.header("X-A"), "b");
  EXPECT_EQ(last.body, "{}");
}

TEST(CtlText, BasicAuthAndFormEncoding) {
  EXPECT_EQ(basic_auth("admin", "pw"), "Basic YWRtaW46cHc=");
  EXPECT_EQ(form_encode({{"cmnd", "Status 0"}, {"password", "p&w=1"}, {"user", "admin"}}),
            "cmnd=Status+0&password=p%26w%3D1&user=admin");
  EXPECT_DOUBLE_EQ(round_to(-2.5, 0), -3);
  EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.13);
}

}  // namespace
}  // namespace kb::ctl
