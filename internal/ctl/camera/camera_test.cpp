#include "internal/ctl/camera/camera.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/ctl/testing/driver_fixture.hpp"
#include "internal/ctl/testing/fake_camera.hpp"
#include "internal/httpc/login.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::ctl {
namespace {

using namespace camera;
using testing::CameraSetup;
using testing::FakeCamera;
using testing::HttpLogin;
using testing::Still;

TEST(CameraSoap, WsSecurityHeaderFromAFixedNonceAndTime) {
  const std::string nonce(
      reinterpret_cast<const char*>("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"), 16);
  EXPECT_EQ(created_text(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(created_text(946684800 - 1), "1999-12-31T23:59:59Z");
  EXPECT_EQ(
      ws_security("admin", "secret", nonce, "2023-11-14T22:13:20Z"),
      "<s:Header><Security s:mustUnderstand=\"1\" "
      "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
      "<UsernameToken><Username>admin</Username><Password "
      "Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">"
      "kcLc5ldTBtr601ADVR0BGzfiU74=</Password><Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</Nonce><Created "
      "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
      "2023-11-14T22:13:20Z</Created></UsernameToken></Security></s:Header>");
  EXPECT_NE(ws_security("a<b&c", "p", nonce, "x").find("<Username>a&lt;b&amp;c</Username>"), std::string::npos);
  EXPECT_EQ(ws_security("", "secret", 1700000000), "");
  const std::string fresh = ws_security("admin", "secret", 1700000006);
  EXPECT_NE(fresh.find(">2023-11-14T22:13:26Z</Created>"), std::string::npos);
  EXPECT_NE(fresh, ws_security("admin", "secret", 1700000006));  // a new nonce each time
  EXPECT_EQ(envelope("<s:Header/>", "<tds:GetSystemDateAndTime/>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
            " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
            " xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
            "<s:Header/><s:Body><tds:GetSystemDateAndTime/></s:Body></s:Envelope>");
  EXPECT_EQ(login_fingerprint("admin", "secret"), "03459616a1c2");
  EXPECT_NE(login_fingerprint("admin", "secre"), login_fingerprint("admi", "nsecret"));
}

TEST(CameraSoap, ClockAnswersReadAsUtcFromTheYear2000On) {
  auto utc = [](const std::string& date, const std::string& time) {
    return "<env:Body><tt:LocalDateTime><tt:Date><tt:Year>1990</tt:Year></tt:Date></tt:LocalDateTime>"
           "<tt:UTCDateTime>\n <tt:Time>" +
           time + "</tt:Time><tt:Date>" + date + "</tt:Date></tt:UTCDateTime>";
  };
  struct Case {
    std::string answer;
    std::optional<std::int64_t> want;
  } cases[] = {
      {utc("<tt:Year>2023</tt:Year><tt:Month>11</tt:Month><tt:Day>14</tt:Day>",
           "<tt:Hour>22</tt:Hour><tt:Minute>13</tt:Minute><tt:Second>20</tt:Second>"),
       1700000000},
      {utc("<Year>2000</Year><Month>1</Month><Day>1</Day>", "<Hour> 0 </Hour><Minute>x</Minute><Second/>"),
       946684800},  // unprefixed, white space trimmed; a field that is no number counts as 0
      {utc("<tt:Year>1999</tt:Year><tt:Month>12</tt:Month><tt:Day>31</tt:Day>", "<tt:Hour>1</tt:Hour>"), std::nullopt},
      {utc("<tt:Month>12</tt:Month>", ""), std::nullopt},  // no year
      {"<tt:LocalDateTime><tt:Date><tt:Year>2023</tt:Year></tt:Date></tt:LocalDateTime>", std::nullopt},
      {"<tt:UTCDateTime></tt:UTCDateTime>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc(c.answer), c.want) << c.answer;
}

TEST(CameraSoap, AddressesArePointedAtTheDeviceWithoutLogin) {
  struct Case {
    const char* addr;
    const char* host;
    const char* our;
    const char* stripped;
  } cases[] = {
      {"rtsp://admin:pw@cam.example.net:554/live/ch0?a=1&b=2", "192.168.1.40",
       "rtsp://192.168.1.40:554/live/ch0?a=1&b=2", "rtsp://cam.example.net:554/live/ch0?a=1&b=2"},
      {"http://10.0.0.9/onvif/media", "192.168.1.40", "http://192.168.1.40/onvif/media", "http://10.0.0.9/onvif/media"},
      {"http://u@192.168.1.40:8080/x", "192.168.1.40", "http://u@192.168.1.40:8080/x", "http://192.168.1.40:8080/x"},
      {"http://[fe80::1]:80/x", "192.168.1.40", "http://192.168.1.40:80/x", "http://[fe80::1]:80/x"},
      {"http://10.0.0.9:81/x", "fd00::7", "http://[fd00::7]:81/x", "http://10.0.0.9:81/x"},
      {"/onvif/media", "192.168.1.40", "/onvif/media", "/onvif/media"},  // no host: as it is
      {"not a url", "192.168.1.40", "not a url", "not a url"},
      {"file:///snap.jpg", "192.168.1.40", "file:///snap.jpg", "file:///snap.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(our_host(c.addr, c.host), c.our) << c.addr;
    EXPECT_EQ(strip_login(c.addr), c.stripped) << c.addr;
  }
}

TEST(CameraSoap, PatternsReadLooseCameraXml) {
  EXPECT_EQ(xesc("a&b<c>d\"'"), "a&amp;b&lt;c&gt;d\"'");
  EXPECT_EQ(xunesc("a&amp;lt;b&lt;&gt;&quot;"), "a&lt;b<>&quot;");  // one pass, three entities only
  EXPECT_EQ(xtag("<a:Model x=\"1\">\n Cam </a:Model>", "Model"), "Cam");
  EXPECT_EQ(xtag("<ModelName>x</ModelName><Model>y</Model>", "Model"), "y");
  EXPECT_EQ(xtag("<Model>unclosed", "Model"), "");
  EXPECT_EQ(xtag("<tds:Manufacturer>Caf\xe9</tds:Manufacturer>", "Manufacturer"), "Caf\xe9");  // no UTF-8
  EXPECT_EQ(profile_tokens("<trt:Profiles fixed=\"true\" token=\"a\"><tt:Name/></trt:Profiles><Profiles/>"
                           "<tr2:Profiles token=\"\" x=\"1\">z</tr2:Profiles><Profiles xtoken=\"no\" token=\"b\"/>"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(services("<tds:Service><tds:Namespace> n1 </tds:Namespace><tds:XAddr>x1</tds:XAddr></tds:Service>"
                     "<Service><Namespace>n2</Namespace></Service>"),
            (std::vector<std::pair<std::string, std::string>>{{"n1", "x1"}, {"n2", ""}}));
  for (const char* refusal : {"ter:NotAuthorized", "FailedAuthentication", "Sender not Authorized",
                              "sender not authorized", "wsse:InvalidSecurity"}) {
    EXPECT_TRUE(is_auth_fault(std::string("<Fault>") + refusal + "</Fault>")) << refusal;
  }
  EXPECT_FALSE(is_auth_fault("<Fault>ter:ActionNotSupported</Fault>"));
}

// Records the ports dialled; the ports in `to` lead to loopback ports, the rest refuse.
struct Dialled {
  std::mutex mu;
  std::vector<std::uint16_t> ports;
  std::map<std::uint16_t, std::uint16_t> to;
  std::vector<std::uint16_t> all() {
    std::lock_guard lk(mu);
    return ports;
  }
  void route(std::map<std::uint16_t, std::uint16_t> m) {
    std::lock_guard lk(mu);
    to = std::move(m);
    ports.clear();
  }
};

Task<Result<httpc::tcp::socket>> mapped_dial(std::shared_ptr<Dialled> log, std::uint16_t port) {
  std::optional<std::uint16_t> local;
  {
    std::lock_guard lk(log->mu);
    log->ports.push_back(port);
    if (auto it = log->to.find(port); it != log->to.end()) local = it->second;
  }
  if (!local) co_return fail(Error::from_code("dial", std::make_error_code(std::errc::connection_refused)));
  auto dial = httpc::system_dialer();
  co_return co_await dial("127.0.0.1", *local);
}

// Never connects: waits until the caller is cancelled.
Task<Result<httpc::tcp::socket>> hanging_dial(std::shared_ptr<Dialled> log, std::shared_ptr<util::testing::Waiter> w) {
  {
    std::lock_guard lk(log->mu);
    log->ports.push_back(0);
  }
  w->notify();
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(use_tuple);
  co_return fail(Error::from_code("dial", std::make_error_code(std::errc::operation_canceled)));
}

class CameraDriver : public testing::DriverTest {
 protected:
  FakeCamera cam{io.get_executor(), [ft = ft] {
                   std::lock_guard lk(ft->mu);
                   return ft->unix;
                 }};
  std::shared_ptr<Dialled> dialled = std::make_shared<Dialled>();

  // The controller dials only through `to` from now on.
  // From now on the controller dials only through `to` (the dial log starts empty).
  void route_ports(std::map<std::uint16_t, std::uint16_t> to) {
    dialled->route(std::move(to));
    if (routed_) return;
    routed_ = true;
    auto opt = testing::fake_options(ft);
    opt.dialer = [log = dialled](std::string, std::uint16_t port) { return mapped_dial(log, port); };
    ctl = std::make_unique<Controller>(io.get_executor(), opt);
  }
  bool routed_ = false;
  Device camera(Config cfg = {{"user", "admin"}, {"pass", "secret"}}) { return at(cam.server(), std::move(cfg)); }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& c : cam.calls()) out.push_back(c.op + (c.login.empty() ? "" : " " + c.login) + (c.ok ? "" : " x"));
    return out;
  }
  static Config login(const char* pass) { return {{"user", "admin"}, {"pass", pass}}; }
};

constexpr const char* kCamFullState =
    R"({"type":"camera","model":"Acme Cam 5","cam":{"has_snap":true,"rtsp":"rtsp://127.0.0.1:554/live/ch0?a=1\u0026b=2",)"
    R"("maker":"Acme","profile":"prof_1","profiles":2},"ts":1700000000})";

TEST_F(CameraDriver, HeaderLoginFindsMakerProfilesAndAddressesAndAStillComesAsBase64) {
  auto o = run("camera", camera());
  EXPECT_EQ(err_of(o), "");
  EXPECT_EQ(json_of(o), kCamFullState);
  EXPECT_EQ(ops(),
            (std::vector<std::string>{"tds:GetSystemDateAndTime", "tds:GetDeviceInformation ws", "tds:GetServices ws",
                                      "trt:GetProfiles ws", "trt:GetStreamUri ws", "trt:GetSnapshotUri ws"}));
  const auto calls = cam.calls();
  EXPECT_EQ(calls[0].path, "/onvif/device_service");
  EXPECT_EQ(calls[3].path, "/onvif/media_service");  // the advertised host replaced by the device's
  EXPECT_EQ(calls[1].created, "2023-11-14T22:13:20Z");

  cam.clear_calls();
  auto snap = run("camera", camera(), R"({"snap":true})");
  EXPECT_EQ(err_of(snap), "");
  ASSERT_TRUE(snap.state.cam);
  EXPECT_EQ(snap.state.cam->snap, httpc::base64(testing::fake_jpeg()));
  // From the cache: only the still, over HTTP Digest at the device's own address.
  EXPECT_EQ(ops(), (std::vector<std::string>{"GET x", "GET digest"}));
}

TEST_F(CameraDriver, ACameraRefusingHeaderLoginsIsUsedOverHttpForTheRestAndFromTheCache) {
  for (auto mode : {HttpLogin::digest, HttpLogin::basic}) {
    const std::string name = mode == HttpLogin::digest ? "digest" : "basic";
    cam.set_setup(CameraSetup{.header_login = false, .http = mode});
    cam.clear_calls();
    auto o = run("camera", camera());
    EXPECT_EQ(json_of(o), kCamFullState) << name;
    EXPECT_EQ(ops(), (std::vector<std::string>{
                         "tds:GetSystemDateAndTime", "tds:GetDeviceInformation ws x", "tds:GetDeviceInformation x",
                         "tds:GetDeviceInformation " + name, "tds:GetServices x", "tds:GetServices " + name,
                         "trt:GetProfiles x", "trt:GetProfiles " + name, "trt:GetStreamUri x",
                         "trt:GetStreamUri " + name, "trt:GetSnapshotUri x", "trt:GetSnapshotUri " + name}))
        << name;
    cam.clear_calls();
    EXPECT_EQ(json_of(run("camera", camera())), kCamFullState);
    EXPECT_TRUE(cam.calls().empty()) << name;
    ft->advance(std::chrono::seconds(600));  // the next read discovers again
  }
}

TEST_F(CameraDriver, AWrongPasswordIsRefusedInBothModesAndNotKept) {
  auto o = run("camera", camera(login("wrong")));
  EXPECT_EQ(err_of(o), "");
  EXPECT_EQ(json_of(o), R"({"type":"camera","model":"ONVIF","need":"auth","err":"badauth","ts":1700000000})");
  EXPECT_EQ(ops(), (std::vector<std::string>{"tds:GetSystemDateAndTime", "tds:GetDeviceInformation ws x",
                                             "tds:GetDeviceInformation x", "tds:GetDeviceInformation digest x"}));
  cam.clear_calls();
  EXPECT_EQ(run("camera", camera(login("wrong"))).state.err, "badauth");
  EXPECT_EQ(cam.calls().size(), 4u);  // no cache entry: the camera is asked again

  // A header-only camera refuses a wrong password by its fault, then has no HTTP login.
  cam.set_setup(CameraSetup{.http = HttpLogin::none});
  cam.clear_calls();
  EXPECT_EQ(run("camera", camera(login("wrong"))).state.err, "badauth");
  EXPECT_EQ(ops(), (std::vector<std::string>{"tds:GetSystemDateAndTime", "tds:GetDeviceInformation ws x",
                                             "tds:GetDeviceInformation x"}));
}

TEST_F(CameraDriver, RefusalsAreToldByStatusAndFaultWordsOrByABlank400AfterAnEnvelope) {
  struct Case {
    const char* what;
    CameraSetup setup;
    const char* pass;
    const char* json;
    const char* err;
    std::vector<std::string> ops;
  } cases[] = {
      {"blank 400s after the clock's envelope",
       CameraSetup{.http = HttpLogin::none, .blank_refusals = true},
       "wrong",
       R"({"type":"camera","model":"ONVIF","need":"auth","err":"badauth","ts":1700000000})",
       "",
       {"tds:GetSystemDateAndTime", "tds:GetDeviceInformation ws x", "tds:GetDeviceInformation x"}},
      {"an HTTP login of another scheme",
       CameraSetup{.header_login = false, .http = HttpLogin::other},
       "secret",
       R"({"type":"camera","model":"ONVIF","need":"auth","err":"badauth","ts":1700000000})",
       "",
       {"tds:GetSystemDateAndTime", "tds:GetDeviceInformation ws x", "tds:GetDeviceInformation x"}},
      {"blank 400s with no envelope seen are no refusal",
       CameraSetup{.header_login = false, .http = HttpLogin::none, .probe_refused = true, .blank_refusals = true},
       "secret",
       R"({"type":"camera","ts":1700000000})",
       "camera lists no video profiles",
       {"tds:GetSystemDateAndTime x", "tds:GetDeviceInformation ws x", "tds:GetServices ws x",
        "tds:GetCapabilities ws x", "trt:GetProfiles ws x", "tr2:GetProfiles ws x"}},
      {"no profiles listed",
       CameraSetup{.no_profiles = true},
       "secret",
       R"({"type":"camera","ts":1700000000})",
       "camera lists no video profiles",
       {"tds:GetSystemDateAndTime", "tds:GetDeviceInformation ws", "tds:GetServices ws", "trt:GetProfiles ws",
        "tr2:GetProfiles ws"}},
  };
  for (const auto& c : cases) {
    cam.set_setup(c.setup);
    cam.clear_calls();
    auto o = run("camera", camera(login(c.pass)));
    EXPECT_EQ(err_of(o), c.err) << c.what;
    EXPECT_EQ(json_of(o), c.json) << c.what;
    EXPECT_EQ(ops(), c.ops) << c.what;
  }
}

TEST_F(CameraDriver, WithoutACompleteLoginTheCameraIsProbedEveryTimeAndAsksForOne) {
  struct Case {
    Config cfg;
    std::size_t calls;
  } cases[] = {{{}, 1}, {{{"pass", "secret"}}, 1}, {{{"user", "admin"}}, 4}};
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      cam.clear_calls();
      auto o = run("camera", camera(c.cfg));
      EXPECT_EQ(err_of(o), "");
      EXPECT_EQ(json_of(o), R"({"type":"camera","model":"ONVIF","need":"auth","ts":1700000000})");
      EXPECT_EQ(cam.calls().size(), c.calls);
    }
  }
}

TEST_F(CameraDriver, PortsAreProbedInOrderOnceEachAndNoSoapAnswerMeansNotOnvif) {
  // A web server that answers every port with a page that is no SOAP answer.
  httpc::testing::TestServer web(io.get_executor(), [](const httpc::testing::Seen&) {
    return httpc::testing::Answer{404, "<html>no</html>", {{"Content-Type", "text/html"}}};
  });
  struct Case {
    std::int64_t web_port;
    bool answering;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {8080, false, {8080, 80, 2020, 8000, 8899, 5000}},
      {80, false, {80, 2020, 8080, 8000, 8899, 5000}},
      {0, true, {80, 2020, 8080, 8000, 8899, 5000}},
      {4443, true, {4443, 80, 2020, 8080, 8000, 8899, 5000}},
  };
  for (const auto& c : cases) {
    std::map<std::uint16_t, std::uint16_t> to;
    if (c.answering) {
      for (auto p : c.want) to[p] = web.port();
    }
    route_ports(to);
    Device d = camera();
    d.port = c.web_port;
    auto o = run("camera", d);
    EXPECT_EQ(err_of(o), "") << c.web_port;
    EXPECT_EQ(json_of(o), R"({"type":"camera","err":"not_onvif","ts":1700000000})") << c.web_port;
    EXPECT_EQ(dialled->all(), c.want) << c.web_port;
  }
}

TEST_F(CameraDriver, ACameraOnlyOnALaterPortOrRefusingTheProbeIsTakenThere) {
  route_ports({{8080, cam.port()}, {cam.port(), cam.port()}});
  Device d = camera();
  d.port = 0;
  auto o = run("camera", d);
  EXPECT_EQ(json_of(o), kCamFullState);
  const auto ports = dialled->all();
  ASSERT_GE(ports.size(), 4u);
  EXPECT_EQ(std::vector<std::uint16_t>(ports.begin(), ports.begin() + 4),
            (std::vector<std::uint16_t>{80, 2020, 8080, 8080}));  // probe, then the device service there

  cam.set_setup(CameraSetup{.probe_refused = true});
  cam.clear_calls();
  ft->advance(std::chrono::seconds(600));
  route_ports({{80, cam.port()}, {cam.port(), cam.port()}});
  EXPECT_EQ(json_of(run("camera", d)), kCamFullState);
  EXPECT_EQ(ops()[0], "tds:GetSystemDateAndTime x");
  EXPECT_EQ(dialled->all()[0], 80);
  EXPECT_EQ(dialled->all()[1], 80);  // "refused counts as found"
}

TEST_F(CameraDriver, AClockMoreThanFiveSecondsOffIsFollowedInCreatedTimes) {
  struct Case {
    std::int64_t ahead;
    const char* created;
  } cases[] = {
      {4, "2023-11-14T22:13:20Z"},
      {6, "2023-11-14T22:13:26Z"},
      {-5, "2023-11-14T22:13:20Z"},
      {-3600, "2023-11-14T21:13:20Z"},
  };
  for (const auto& c : cases) {
    cam.set_setup(CameraSetup{.ahead = c.ahead, .http = HttpLogin::none});
    cam.clear_calls();
    ft->advance(std::chrono::seconds(600));
    auto o = run("camera", camera());
    EXPECT_EQ(json_of(o), kCamFullState) << c.ahead;
    const auto calls = cam.calls();
    ASSERT_EQ(calls.size(), 6u) << c.ahead;
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].created, c.created) << c.ahead;
  }
}

TEST_F(CameraDriver, AMedia2OnlyCameraIsAskedForCapabilitiesThenThroughMedia2) {
  cam.set_setup(CameraSetup{.media1 = false});
  auto o = run("camera", camera());
  EXPECT_EQ(err_of(o), "");
  EXPECT_EQ(json_of(o), R"({"type":"camera","model":"Acme Cam 5","cam":{"has_snap":true,)"
                        R"("rtsp":"rtsp://127.0.0.1:554/live/m2?a=1\u0026b=2","maker":"Acme","profile":"m2_main",)"
                        R"("profiles":1},"ts":1700000000})");
  EXPECT_EQ(ops(), (std::vector<std::string>{"tds:GetSystemDateAndTime", "tds:GetDeviceInformation ws",
                                             "tds:GetServices ws", "tds:GetCapabilities ws", "trt:GetProfiles ws",
                                             "tr2:GetProfiles ws", "tr2:GetStreamUri ws", "tr2:GetSnapshotUri ws"}));
  const auto calls = cam.calls();
  EXPECT_EQ(calls[4].path, "/onvif/device_service");
  EXPECT_EQ(calls[5].path, "/onvif/media2_service");
  EXPECT_EQ(calls[7].path, "/onvif/media2_service");
}

TEST_F(CameraDriver, ADiscoveryIsKeptTenMinutesForTheSameLogin) {
  run("camera", camera());
  const std::size_t first = cam.calls().size();
  ft->advance(std::chrono::seconds(599));
  EXPECT_EQ(json_of(run("camera", camera())), kCamFullState);
  EXPECT_EQ(cam.calls().size(), first);
  ft->advance(std::chrono::seconds(1));
  EXPECT_EQ(json_of(run("camera", camera())), kCamFullState);
  EXPECT_EQ(cam.calls().size(), 2 * first);

  cam.set_setup(CameraSetup{.pass = "changed"});
  EXPECT_EQ(json_of(run("camera", camera(login("changed")))), kCamFullState);  // another login: discovered anew
  EXPECT_EQ(cam.calls().size(), 3 * first);
}

TEST_F(CameraDriver, AStillThatIsNoJpegFailsAndARefusedOneAsksForTheLoginAgain) {
  cam.set_setup(CameraSetup{.still = Still::png});
  auto png = run("camera", camera(), R"({"snap":true})");
  EXPECT_EQ(err_of(png), "");
  EXPECT_EQ(png.state.err, "snap_failed");
  ASSERT_TRUE(png.state.cam);
  EXPECT_EQ(png.state.cam->snap, "");
  EXPECT_EQ(png.state.model, "Acme Cam 5");

  cam.set_setup(CameraSetup{.still = Still::refused});
  auto refused = run("camera", camera(), R"({"snap":true})");
  EXPECT_EQ(err_of(refused), "");
  EXPECT_EQ(json_of(refused), R"({"type":"camera","model":"ONVIF","need":"auth","err":"badauth","ts":1700000000})");
  cam.clear_calls();
  run("camera", camera());
  EXPECT_EQ(cam.calls().size(), 6u);  // the entry was dropped: a new discovery
}

TEST_F(CameraDriver, ACallerThatGivesUpEndsTheProbesAtOnce) {
  auto waiter = std::make_shared<util::testing::Waiter>();
  auto opt = testing::fake_options(ft);
  opt.dialer = [log = dialled, waiter](std::string, std::uint16_t) { return hanging_dial(log, waiter); };
  ctl = std::make_unique<Controller>(io.get_executor(), opt);
  struct Case {
    Config cfg;
    const char* json;
    const char* err;
  } cases[] = {
      {{{"user", "admin"}, {"pass", "secret"}}, R"({"type":"camera","ts":1700000000})", "context canceled"},
      {{}, R"({"type":"camera","model":"ONVIF","need":"auth","ts":1700000000})", ""},
  };
  for (const auto& c : cases) {
    dialled->route({});
    auto strand = asio::make_strand(io);
    asio::cancellation_signal sig;
    auto f = asio::co_spawn(strand, ctl->run("camera", camera(c.cfg), Cmd{}),
                            asio::bind_cancellation_slot(sig.slot(), asio::use_future));
    ASSERT_TRUE(waiter->wait_until([&] { return !dialled->all().empty(); }));
    asio::post(strand, [&sig] { sig.emit(asio::cancellation_type::terminal); });
    auto o = f.get();
    EXPECT_EQ(err_of(o), c.err);
    EXPECT_EQ(json_of(o), c.json);
    EXPECT_EQ(dialled->all().size(), 1u);  // no further port was tried
  }
}

TEST_F(CameraDriver, AnotherDeviceAtTheAddressGetsNoLogin) {
  {
    std::lock_guard lk(ft->mu);
    ft->arp["127.0.0.1"] = "aa:bb:cc:00:00:02";
  }
  Device d = camera();
  d.recorded_mac = "AA:BB:CC:00:00:01";
  auto o = run("camera", d);
  EXPECT_EQ(err_of(o), "device changed: another device answers at this address");
  EXPECT_EQ(json_of(o), R"({"type":"camera","ts":1700000000})");
  EXPECT_TRUE(cam.calls().empty());
}

}  // namespace
}  // namespace kb::ctl
