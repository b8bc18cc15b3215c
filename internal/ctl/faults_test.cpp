// Every driver against the ways a device answers badly: nothing listening, silence, an
// answer too large, a web page instead of JSON, and the JSON null. Each must come back
// at once with its own failure state and a text that names the request without secrets.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/ctl/testing/driver_fixture.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl {
namespace {

using httpc::testing::Answer;
using httpc::testing::Mode;
using httpc::testing::Seen;
using httpc::testing::TestServer;

enum class Fault { refused, silent, oversized, html, null_answer };

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::refused:
      return "refused";
    case Fault::silent:
      return "silent";
    case Fault::oversized:
      return "oversized";
    case Fault::html:
      return "html";
    case Fault::null_answer:
      return "null";
  }
  return "?";
}

constexpr const char* kPage = "<!DOCTYPE html><html><body><h1>Login</h1></body></html>";

// 5 MiB of valid JSON, one long text: only its first 4 MiB are read, and the decoder's
// complaint about the unfinished text quotes all of it.
const std::string& oversized_body() {
  static const std::string body = R"({"pad":")" + std::string(5 * 1024 * 1024, 'x') + "\"}";
  return body;
}

Answer faulty_answer(Fault f) {
  switch (f) {
    case Fault::silent:
      return Answer{.hang = true};
    case Fault::oversized:
      return Answer{200, oversized_body()};
    case Fault::html:
      return Answer{200, kPage, {{"Content-Type", "text/html"}}};
    default:
      return Answer{200, "null"};
  }
}

// The decoder's complaint about what a fault's answer leaves to decode. The complaint
// quotes what it read, so about an oversized answer it is cut short.
const std::string& bad_answer(Fault f) {
  static const std::string html = "bad answer (HTTP 200): " + util::parse_json(kPage).error().message();
  static const std::string cut = util::outside_text(
      "bad answer (HTTP 200): " + util::parse_json(oversized_body().substr(0, 4 * 1024 * 1024)).error().message());
  return f == Fault::html ? html : cut;
}

// Texts compared whole, shown at most 300 bytes long.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.size() << " bytes) " << got.substr(0, 300) << "\nwant ("
                                       << want.size() << " bytes) " << want.substr(0, 300);
}

// One driver as these cases meet it: its configuration, the requests it makes before the
// one that meets the fault (answered well), and how its failures read.
struct Target {
  const char* name;
  const char* kind;
  Config cfg;
  Mode mode = Mode::plain;
  std::function<std::optional<Answer>(const Seen&)> healthy = [](const Seen&) { return std::nullopt; };
  const char* first;   // the first request, "<method> <scheme>://" then "%s" for the host and port, then the path
  const char* faulty;  // the request that meets the fault, the same way
  // The state of a failure with text `err` (its "ts" is the fake clock's).
  std::function<std::string(const std::string& err)> failed;
  const char* null_err;    // a JSON null: the error ("" for none)
  const char* null_state;  // and the state
  // Faults this driver answers in its own way: error ("" for none) and state.
  std::map<Fault, std::pair<const char*, const char*>> own = {};
};

std::string quoted(const std::string& s) { return util::dump_compact(util::Json(s)); }

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {.name = "shelly gen1",
       .kind = "shelly",
       .cfg = {{"pass", "Pa55-w0rd"}},
       .healthy = [](const Seen& s) -> std::optional<Answer> {
         if (s.path() == "/shelly") return Answer{200, R"({"type":"SHSW-1"})"};
         return std::nullopt;
       },
       .first = "GET http://%s/shelly",
       .faulty = "GET http://%s/status",
       .failed = [](const std::string& e) { return R"({"type":"switch","err":)" + quoted(e) + R"(,"ts":1700000000})"; },
       .null_err = "",
       .null_state = R"({"type":"switch","model":"Shelly SHSW-1","ts":1700000000})"},
      {.name = "shelly gen2",
       .kind = "shelly",
       .cfg = {{"pass", "Pa55-w0rd"}},
       .healthy = [](const Seen& s) -> std::optional<Answer> {
         if (s.path() == "/shelly") return Answer{200, R"({"gen":2,"app":"Plus1PM"})"};
         return std::nullopt;
       },
       .first = "GET http://%s/shelly",
       .faulty = "GET http://%s/rpc/Shelly.GetStatus",
       .failed = [](const std::string& e) { return R"({"type":"switch","err":)" + quoted(e) + R"(,"ts":1700000000})"; },
       .null_err = "",
       .null_state = R"({"type":"switch","model":"Shelly Plus1PM","ts":1700000000})"},
      {.name = "tasmota",
       .kind = "tasmota",
       .cfg = {{"pass", "Pa55-w0rd"}},
       .first = "GET http://%s/cm",
       .faulty = "GET http://%s/cm",
       .failed = [](const std::string& e) { return R"({"type":"switch","err":)" + quoted(e) + R"(,"ts":1700000000})"; },
       .null_err = "",
       .null_state = R"({"type":"switch","model":"Tasmota","ts":1700000000})"},
      {.name = "hue",
       .kind = "hue",
       .cfg = {{"user", "Hue-User-Secret"}},
       .first = "GET http://%s/api/…/lights",
       .faulty = "GET http://%s/api/…/lights",
       .failed = [](const std::string&) { return std::string(R"({"type":"light","ts":1700000000})"); },
       .null_err = "",
       .null_state = R"({"type":"light","model":"Philips Hue","ts":1700000000})"},
      // HTTPS only: the air conditioner tries plain HTTP first, then HTTPS, and reports
      // the last failure.
      {.name = "mhi",
       .kind = "mhi",
       .cfg = {{"aircon", "AbC123"}},
       .mode = Mode::tls,
       .first = "POST https://%s/beaver/command/getAirconStat",
       .faulty = "POST https://%s/beaver/command/getAirconStat",
       .failed =
           [](const std::string& e) { return R"({"type":"thermostat","err":)" + quoted(e) + R"(,"ts":1700000000})"; },
       .null_err = "HTTP 200",
       .null_state = R"({"type":"thermostat","err":"HTTP 200","ts":1700000000})"},
      {.name = "ha",
       .kind = "ha",
       .cfg = {{"token", "Ha-Token-Secret"}},
       .first = "GET http://%s/api/states",
       .faulty = "GET http://%s/api/states",
       .failed =
           [](const std::string&) {
             return std::string(R"({"type":"switch","model":"Home Assistant","ts":1700000000})");
           },
       .null_err = "",
       .null_state = R"({"type":"switch","model":"Home Assistant","ts":1700000000})"},
      // A camera is found by its SOAP answers: where no port answers, it is no ONVIF
      // camera; an answer that is not SOAP leaves it unconfirmed, asking for a login.
      {.name = "camera",
       .kind = "camera",
       .first = "",
       .faulty = "",
       .failed = nullptr,
       .null_err = "",
       .null_state = R"({"type":"camera","model":"ONVIF","need":"auth","ts":1700000000})",
       .own = {{Fault::refused, {"", R"({"type":"camera","err":"not_onvif","ts":1700000000})"}},
               {Fault::silent, {"", R"({"type":"camera","err":"not_onvif","ts":1700000000})"}},
               {Fault::oversized, {"", R"({"type":"camera","model":"ONVIF","need":"auth","ts":1700000000})"}},
               {Fault::html, {"", R"({"type":"camera","model":"ONVIF","need":"auth","ts":1700000000})"}}}},
  };
  return all;
}

class DriverFaults : public testing::DriverTest, public ::testing::WithParamInterface<Fault> {
 protected:
  // A controller of its own for each case, so that no driver cache carries over; facing
  // silence, its clients give up sooner than the profiles' own 8 and 10 s, yet late
  // enough that a healthy answer on a loaded machine comes first.
  void fresh_controller(Fault f) {
    Options o = testing::fake_options(ft);
    if (f == Fault::silent) o.client_timeout = std::chrono::seconds(1);
    ctl = std::make_unique<Controller>(io.get_executor(), std::move(o));
  }
};

TEST_P(DriverFaults, EveryDriverAnswersWithItsFailureState) {
  const Fault f = GetParam();
  for (const Target& t : targets()) {
    SCOPED_TRACE(t.name);
    fresh_controller(f);
    std::unique_ptr<TestServer> dev;
    std::uint16_t port = 0;
    if (f == Fault::refused) {
      port = httpc::testing::closed_port(io.get_executor());
    } else {
      auto healthy = t.healthy;
      dev = std::make_unique<TestServer>(
          io.get_executor(), [healthy, f](const Seen& s) { return healthy(s).value_or(faulty_answer(f)); }, t.mode);
      port = dev->port();
    }
    Device d;
    d.id = "d_fault0001";
    d.addr = "127.0.0.1";
    d.port = port;
    d.cfg = t.cfg;
    const Outcome o = run(t.kind, d);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    std::string err;
    std::string state;
    if (auto own = t.own.find(f); own != t.own.end()) {
      err = own->second.first;
      state = own->second.second;
    } else {
      switch (f) {
        case Fault::refused:
          err = util::sprintf(t.first, at) + ": connection refused";
          break;
        case Fault::silent:
          err = util::sprintf(t.faulty, at) + ": i/o timeout";
          break;
        case Fault::oversized:
        case Fault::html:
          err = bad_answer(f);
          break;
        case Fault::null_answer:
          err = t.null_err;
          break;
      }
      state = f == Fault::null_answer ? std::string(t.null_state) : t.failed(err);
    }
    EXPECT_TRUE(same_text(err_of(o), err));
    EXPECT_TRUE(same_text(json_of(o), state));
    EXPECT_LE(err_of(o).size(), util::kOutsideTextLimit);
    EXPECT_LE(json_of(o).size(), 1024u);
    if (f == Fault::silent && o.err) EXPECT_TRUE(httpc::is_timeout(*o.err));
    for (const auto& [key, secret] : t.cfg) {
      if (key == "aircon") continue;
      EXPECT_EQ(err_of(o).find(secret), std::string::npos) << key;
      EXPECT_EQ(json_of(o).find(secret), std::string::npos) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, DriverFaults,
                         ::testing::Values(Fault::refused, Fault::silent, Fault::oversized, Fault::html,
                                           Fault::null_answer),
                         [](const ::testing::TestParamInfo<Fault>& p) { return std::string(fault_name(p.param)); });

// Where a device at 192.168.1.20 sends a driver with its redirects.
enum class RedirectTo { loopback, other_host, same_host };

class DriverRedirects : public testing::DriverTest, public ::testing::WithParamInterface<RedirectTo> {};

// A driver stays on its device: a redirect to this computer's own loopback or to another
// host of the network fails as the device's failure, and only one to the device itself is
// followed (there, each of these devices answers a JSON null).
TEST_P(DriverRedirects, DriversFollowOnlyToTheirOwnDevice) {
  const RedirectTo to = GetParam();
  TestServer elsewhere(io.get_executor(), [](const Seen&) { return Answer{200, "{}"}; });
  const std::string dest = to == RedirectTo::loopback     ? "http://127.0.0.1"
                           : to == RedirectTo::other_host ? "http://192.168.1.200"
                                                          : "";
  for (const Target& t : targets()) {
    if (std::string_view(t.kind) == "camera") continue;  // its client follows no redirect at all
    SCOPED_TRACE(t.name);
    auto healthy = t.healthy;
    TestServer dev(
        io.get_executor(),
        [healthy, dest](const Seen& s) {
          if (auto a = healthy(s)) return *a;
          if (s.path().starts_with("/moved")) return Answer{200, "null"};
          return Answer{302, "", {{"Location", dest + "/moved" + s.target}}};
        },
        t.mode);
    httpc::testing::HostMap hosts(
        {{"192.168.1.20", dev.port()}, {"127.0.0.1", elsewhere.port()}, {"192.168.1.200", elsewhere.port()}});
    Options opt = testing::fake_options(ft);
    opt.dialer = hosts.dialer();
    ctl = std::make_unique<Controller>(io.get_executor(), std::move(opt));
    Device d;
    d.id = "d_redir0001";
    d.addr = "192.168.1.20";
    d.port = dev.port();
    d.cfg = t.cfg;
    const Outcome o = run(t.kind, d);
    if (to == RedirectTo::same_host) {
      EXPECT_EQ(err_of(o), t.null_err);
      EXPECT_EQ(json_of(o), t.null_state);
    } else {
      const std::string err =
          util::sprintf(t.faulty, "192.168.1.20:" + std::to_string(dev.port())) + ": redirect to another host";
      EXPECT_EQ(err_of(o), err);
      EXPECT_EQ(json_of(o), t.failed(err));
    }
    for (const auto& host : hosts.dialled()) EXPECT_TRUE(host.starts_with("192.168.1.20:")) << host;
  }
  EXPECT_TRUE(elsewhere.seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Redirects, DriverRedirects,
                         ::testing::Values(RedirectTo::loopback, RedirectTo::other_host, RedirectTo::same_host),
                         [](const ::testing::TestParamInfo<RedirectTo>& p) {
                           return std::string(p.param == RedirectTo::loopback     ? "loopback"
                                              : p.param == RedirectTo::other_host ? "other_host"
                                                                                  : "same_host");
                         });

}  // namespace
}  // namespace kb::ctl
