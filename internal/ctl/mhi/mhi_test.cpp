#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "internal/ctl/mhi/mhi.hpp"
#include "internal/ctl/testing/driver_fixture.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl {
namespace {

using httpc::testing::Answer;
using httpc::testing::Mode;
using httpc::testing::Seen;
using httpc::testing::TestServer;

// A status of `n` filler groups, the block and the records, as the unit sends it.
std::string stat_of(std::uint8_t n, const mhi::Block& block, const std::vector<mhi::Record>& records,
                    std::size_t cut = 0) {
  std::vector<std::uint8_t> b(21 + 4 * n, 0);
  b[18] = n;
  b.insert(b.end(), block.begin(), block.end());
  b.push_back(static_cast<std::uint8_t>(records.size()));
  for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
  if (cut) b.resize(cut);
  return mhi::base64(b.data(), b.size());
}

util::Json contents_of(const std::string& stat) { return util::Json{{"airconStat", stat}}; }

TEST(MhiWire, StatusLayoutAndItsEdges) {
  mhi::Block block{};
  block[2] = 0x09;
  block[3] = 0x02;
  block[4] = 45;
  block[5] = 128;
  block[6] = 0x85;
  block[9] = 0x03;
  EXPECT_EQ(mhi::decode(contents_of(mhi::base64(std::vector<std::uint8_t>(20).data(), 20))).error().message(),
            "bad airconStat");
  EXPECT_EQ(mhi::decode(contents_of(mhi::base64(std::vector<std::uint8_t>(21).data(), 21))).error().message(),
            "short airconStat");
  EXPECT_EQ(mhi::decode(contents_of("not base64!")).error().message(), "bad airconStat");
  EXPECT_EQ(mhi::decode(util::Json::object()).error().message(), "bad airconStat");
  // With byte 18 = 2 the block starts at 29 and the count sits at 47.
  auto two = mhi::decode(contents_of(stat_of(2, block, {{0x80, 0x10, 128, 0}, {0x94, 0x10, 10, 1}})));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->block, block);
  ASSERT_EQ(two->records.size(), 2u);
  // A count beyond the bytes reads whole records only; byte 18 up to 255 never reads past the end.
  auto partial = mhi::decode(contents_of(stat_of(0, block, {{0x80, 0x20, 128, 0}, {1, 2, 3, 4}}, 40 + 4 + 2)));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->records.size(), 1u);
  std::vector<std::uint8_t> big(40 + 4 * 255 - 1, 0);
  big[18] = 255;
  EXPECT_EQ(mhi::decode(contents_of(mhi::base64(big.data(), big.size()))).error().message(), "short airconStat");
  big.resize(40 + 4 * 255, 255);
  ASSERT_TRUE(mhi::decode(contents_of(mhi::base64(big.data(), big.size()))));

  State s = mhi::state_of(*two);
  EXPECT_EQ(util::dump_compact(to_json(s)),
            R"({"type":"thermostat","model":"MHI WF-RAC","thermo":{"on":true,"mode":"cool","fan":"3","set":22.5,)"
            R"("room":17.2,"out":9.7,"kwh":66.5,"min":18,"max":30,"step":0.5,"modes":["auto","cool","heat","dry",)"
            R"("fan"],"fans":["auto","1","2","3","4"],"running":true,"defrost":true,"error":"M05"},"ts":0})");
  struct Case {
    std::uint8_t b2, b3, b6;
    bool on;
    const char* mode;
    const char* fan;
    const char* error;
  } cases[] = {
      {0x09, 0x07, 0x05, true, "cool", "auto", "E5"},
      {0x0A, 0x0F, 0x00, false, "cool", "auto", ""},
      {0x13, 0x06, 0x00, false, "heat", "4", ""},
      {0x3D, 0x00, 0x80, true, "", "1", "M00"},
  };
  for (const auto& c : cases) {
    mhi::Status st;
    st.block[2] = c.b2;
    st.block[3] = c.b3;
    st.block[6] = c.b6;
    const Thermo t = *mhi::state_of(st).thermo;
    EXPECT_EQ(t.on, c.on) << int(c.b2);
    EXPECT_EQ(t.mode, c.mode) << int(c.b2);
    EXPECT_EQ(t.fan, c.fan) << int(c.b3);
    EXPECT_EQ(t.error, c.error) << int(c.b6);
  }
  // A record 0x80 0x20 overrides the room of byte 5.
  auto over = mhi::decode(contents_of(stat_of(0, block, {{0x80, 0x20, 128, 0}})));
  block[5] = 0;
  over->block[5] = 0;
  EXPECT_EQ(mhi::state_of(*over).thermo->room, 17.2);
}

TEST(MhiWire, TemperatureTablesKeepTheirAnchorsAndRise) {
  const std::pair<int, std::pair<double, double>> anchors[] = {
      {0, {-50.0, -30.0}}, {16, {-33.0, -29.0}}, {32, {-21.5, -16.5}}, {48, {-14.0, -8.3}}, {64, {-8.0, -2.0}},
      {80, {-3.0, 3.5}},   {96, {1.6, 8.3}},     {112, {5.7, 13.0}},   {128, {9.7, 17.2}},  {144, {13.7, 21.2}},
      {160, {17.5, 25.2}}, {176, {21.2, 29.2}},  {192, {25.2, 33.5}},  {208, {29.2, 37.7}}, {224, {33.5, 42.3}},
      {240, {38.0, 47.0}}, {255, {43.0, 52.0}},
  };
  for (const auto& [i, v] : anchors) {
    EXPECT_DOUBLE_EQ(mhi::outdoor_temp(static_cast<std::uint8_t>(i)), v.first) << i;
    EXPECT_DOUBLE_EQ(mhi::indoor_temp(static_cast<std::uint8_t>(i)), v.second) << i;
  }
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(mhi::outdoor_temp(static_cast<std::uint8_t>(i)), -50.0);
  for (int i = 0; i <= 15; ++i) EXPECT_EQ(mhi::indoor_temp(static_cast<std::uint8_t>(i)), -30.0);
  for (int i = 1; i < 256; ++i) {
    for (auto table : {mhi::outdoor_temp, mhi::indoor_temp}) {
      const double step = table(static_cast<std::uint8_t>(i)) - table(static_cast<std::uint8_t>(i - 1));
      EXPECT_GE(step, 0) << i;
      EXPECT_LE(step, 2.0 + 1e-9) << i;
    }
  }
}

std::vector<std::uint8_t> bytes_of(const Result<std::string>& b64) { return mhi::unbase64(b64.value()).value(); }

TEST(MhiWire, ChangeCommandBytesAndRefusals) {
  const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(mhi::crc16(check, 9), 0x29B1);
  mhi::Block current{};
  current.fill(0x77);
  current[8] = 0xFF;
  auto on = bytes_of(mhi::command(current, {.power = true}));
  ASSERT_EQ(on.size(), 50u);
  std::vector<std::uint8_t> head(23, 0);
  head[2] = 0x03;
  head[5] = 0xFF;
  head[8] = 0x08;
  head[18] = 0x01;
  std::fill(head.begin() + 19, head.end(), 0xFF);
  EXPECT_EQ(std::vector<std::uint8_t>(on.begin(), on.begin() + 23), head);
  const std::uint16_t c1 = mhi::crc16(on.data(), 23);
  EXPECT_EQ(on[23], c1 & 0xFF);
  EXPECT_EQ(on[24], c1 >> 8);
  EXPECT_TRUE(std::equal(current.begin(), current.end(), on.begin() + 25));
  EXPECT_EQ(std::vector<std::uint8_t>(on.begin() + 43, on.begin() + 48),
            (std::vector<std::uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
  const std::uint16_t c2 = mhi::crc16(on.data() + 25, 23);
  EXPECT_EQ(on[48], c2 & 0xFF);
  EXPECT_EQ(on[49], c2 >> 8);

  auto full = bytes_of(mhi::command(current, {.power = false, .set = 22.4, .mode = "heat", .fan = "4"}));
  EXPECT_EQ(full[2], 0x02 | 0x10 | 0x20);
  EXPECT_EQ(full[3], 0x06 | 0x08);
  EXPECT_EQ(full[4], 0xAD);
  struct Refusal {
    mhi::Change change;
    const char* err;
  } refusals[] = {
      {{.set = 15.5}, "setpoint 15.5 out of range"},
      {{.set = 31.5}, "setpoint 31.5 out of range"},
      {{.mode = "fan_only"}, "unknown mode \"fan_only\""},
      {{.fan = "5\n"}, "unknown fan \"5\\n\""},
      {{}, "nothing to change"},
  };
  for (const auto& r : refusals) EXPECT_EQ(mhi::command(current, r.change).error().message(), r.err);
  EXPECT_TRUE(mhi::command(current, {.set = 16}));
  EXPECT_TRUE(mhi::command(current, {.set = 31}));

  State shown;
  shown.thermo = Thermo{};
  shown.thermo->set = 22.5;
  EXPECT_TRUE(mhi::applied(shown, {.set = 22.4}));
  EXPECT_FALSE(mhi::applied(shown, {.set = 22.0}));
  EXPECT_FALSE(mhi::applied(State{}, {.set = 22.5}));
}

TEST(MhiWire, IdsDeriveFromTheUnitsOwnId) {
  EXPECT_EQ(mhi::ids("", ""), std::make_pair(std::string("zmoxhxcnau-xhhic"), std::string("zmoxhxcnau-xhhic")));
  auto [op, dev] = mhi::ids(" AbC123 ", "");
  EXPECT_EQ(mhi::ids("abc123", ""), std::make_pair(op, dev));
  EXPECT_TRUE(op.starts_with("kbw-"));
  EXPECT_EQ(op.size(), 4u + 24u);
  EXPECT_EQ(dev.size(), 4u + 12u);
  EXPECT_EQ(mhi::ids("abc123", "mine").first, "mine");
  EXPECT_EQ(mhi::ids("abc123", "mine").second, dev);
  struct Case {
    const char* json;
    std::int64_t r;
  } results[] = {
      {R"({"result":0})", 0}, {R"({"result":"2"})", 2},  {R"({"result":"x"})", 0}, {R"({"result":null})", -1},
      {R"({})", -1},          {R"({"result":20.7})", 20}};
  for (const auto& c : results) EXPECT_EQ(mhi::result_of(util::parse_json(c.json).value()), c.r) << c.json;
}

// A WF-RAC adapter that applies changes (or ignores them) to the status it reports.
struct Adapter {
  std::mutex mu;
  mhi::Block block{};
  bool apply = true;
  bool null_answer = false;
  // Results the next registrations and changes answer, in turn (then 0); a change is
  // applied only when its result is 0.
  std::deque<int> account_results, change_results;
  // What getAirconStat's contents carry beside the status ("wireless", "mcu").
  util::Json versions = util::Json::object();

  static int next_result(std::deque<int>& q) {
    if (q.empty()) return 0;
    const int r = q.front();
    q.pop_front();
    return r;
  }

  Answer operator()(const Seen& s) {
    auto body = util::parse_json(s.body);
    if (!body) return Answer{400, "{}"};
    const std::string cmd = s.path().substr(std::string("/beaver/command/").size());
    std::lock_guard lk(mu);
    if (null_answer) return Answer{200, "null"};
    if (cmd == "getDeviceInfo") {
      return Answer{200, R"({"result":0,"contents":{"airconId":"AbC123","wireless":{"firmVer":"20"}}})"};
    }
    if (cmd == "getAirconStat") {
      util::Json contents = versions;
      contents["airconStat"] = stat_of(0, block, {});
      util::Json a{{"result", 0}, {"contents", contents}};
      return Answer{200, util::dump_compact(a)};
    }
    if (cmd == "updateAccountInfo") return Answer{200, util::sprintf(R"({"result":%d})", next_result(account_results))};
    if (cmd == "setAirconStat") {
      const int result = next_result(change_results);
      if (result != 0) return Answer{200, util::sprintf(R"({"result":%d})", result)};
      if (apply) {
        auto raw = mhi::unbase64((*body)["contents"]["airconStat"].get<std::string>()).value();
        if ((raw[2] & 0x03) >= 2) block[2] = (block[2] & ~0x03) | ((raw[2] & 0x03) == 3 ? 1 : 0);
        if (raw[2] & 0x20) block[2] = (block[2] & 0x03) | (raw[2] & 0x1C);
        if (raw[3] & 0x08) block[3] = raw[3] & 0x07;
        if (raw[4] & 0x80) block[4] = raw[4] & 0x7F;
      }
      return Answer{200, R"({"result":0})"};
    }
    return Answer{404, "{}"};
  }
};

class MhiDriver : public testing::DriverTest {
 protected:
  Adapter adapter;
  static std::vector<std::string> commands(const TestServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.seen()) out.push_back(r.path().substr(16));
    return out;
  }
};

TEST_F(MhiDriver, FindsHttpsOnTheSecondTryThenSpacesAndOrdersItsRequests) {
  TestServer dev(
      io.get_executor(), [this](const Seen& s) { return adapter(s); }, Mode::tls);
  auto o = run("mhi", at(dev));
  EXPECT_EQ(err_of(o), "");
  EXPECT_EQ(o.state.thermo->mode, "auto");
  const auto seen = dev.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"apiVer":"1.0","command":"getDeviceInfo","deviceId":"zmoxhxcnau-xhhic",)"
                          R"("operatorId":"zmoxhxcnau-xhhic","timestamp":1700000000})");
  auto [op, id] = mhi::ids("AbC123", "");
  EXPECT_EQ(seen[1].body, util::sprintf(R"({"apiVer":"1.0","command":"getAirconStat","contents":{"airconId":)"
                                        R"("AbC123"},"deviceId":"%s","operatorId":"%s","timestamp":1700000000})",
                                        id, op));
  EXPECT_EQ(seen[1].path(), "/beaver/command/getAirconStat");
  EXPECT_EQ(ft->sleeps(), (std::vector<Clock::duration>{std::chrono::milliseconds(1100)}));

  // Once https answered, it is asked first: the next read has no failed plain try.
  auto again = run("mhi", at(dev));
  EXPECT_EQ(err_of(again), "");
  EXPECT_EQ(dev.seen().size(), 3u);
}

TEST_F(MhiDriver, AChangeRegistersSendsAndReadsBack) {
  TestServer dev(
      io.get_executor(), [this](const Seen& s) { return adapter(s); }, Mode::both);
  auto o = run("mhi", at(dev, {{"aircon", "AbC123"}}), R"({"power":true,"mode":"cool","set":22.4,"fan":"2"})");
  EXPECT_EQ(err_of(o), "");
  EXPECT_EQ(o.state.thermo->on, true);
  EXPECT_EQ(o.state.thermo->mode, "cool");
  EXPECT_EQ(o.state.thermo->set, 22.5);
  EXPECT_EQ(o.state.thermo->fan, "2");
  EXPECT_EQ(commands(dev),
            (std::vector<std::string>{"getAirconStat", "updateAccountInfo", "setAirconStat", "getAirconStat"}));
  for (const auto& s : dev.seen()) EXPECT_FALSE(s.tls);
  auto [op, id] = mhi::ids("AbC123", "");
  EXPECT_NE(dev.seen()[1].body.find(R"("contents":{"accountId":")" + op +
                                    R"(","airconId":"AbC123","remote":0,)"
                                    R"("timezone":"Europe/Helsinki"})"),
            std::string::npos);
  const auto sleeps = ft->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(1500)), 1);

  auto refused = run("mhi", at(dev, {{"aircon", "AbC123"}}), R"({"mode":"fan_only"})");
  EXPECT_EQ(err_of(refused), R"(unknown mode "fan_only")");
  EXPECT_EQ(refused.state.type, "thermostat");
  EXPECT_EQ(refused.state.err, err_of(refused));
}

TEST_F(MhiDriver, AChangeTheUnitIgnoresIsReportedBusyWithTheLatestState) {
  adapter.apply = false;
  TestServer dev(io.get_executor(), [this](const Seen& s) { return adapter(s); });
  auto o = run("mhi", at(dev, {{"aircon", "AbC123"}}), R"({"power":true})");
  EXPECT_EQ(err_of(o),
            "busy: the unit did not take the change (result 0), someone else may be controlling it - try "
            "again in a minute");
  EXPECT_EQ(o.state.err, err_of(o));
  EXPECT_EQ(o.state.thermo->on, false);
  EXPECT_EQ(commands(dev), (std::vector<std::string>{"getAirconStat", "updateAccountInfo", "setAirconStat",
                                                     "getAirconStat", "getAirconStat"}));
}

TEST_F(MhiDriver, FailuresComeBackAsThermostatStates) {
  const std::uint16_t closed = httpc::testing::closed_port(io.get_executor());
  Device d;
  d.addr = "127.0.0.1";
  d.port = closed;
  auto o = run("mhi", d);
  EXPECT_EQ(err_of(o),
            "POST https://127.0.0.1:" + std::to_string(closed) + "/beaver/command/getDeviceInfo: connection refused");
  EXPECT_EQ(o.state.type, "thermostat");
  EXPECT_EQ(o.state.err, err_of(o));

  adapter.null_answer = true;
  TestServer dev(io.get_executor(), [this](const Seen& s) { return adapter(s); });
  auto n = run("mhi", at(dev));
  EXPECT_EQ(err_of(n), "HTTP 200");
}

// A registration or change as its form: "v1" (the derived operator id), "v2" (version 2
// fields with the unit id) or "aws"; "?" for a body that fits none of them.
std::string request_form(const Seen& s) {
  const std::string cmd = s.path().substr(16);
  if (cmd != "updateAccountInfo" && cmd != "setAirconStat") return cmd;
  util::Json b = util::parse_json(s.body).value_or(util::Json::object());
  const std::string op = mhi::ids("AbC123", "").first;
  std::string form = "?";
  if (b["apiVer"] == "2.0" && b["operatorId"] == "AbC123") {
    form = "v2";
  } else if (b["apiVer"] == "1.0" && b["operatorId"] == op) {
    form = "v1";
  } else if (b["apiVer"] == "1.0" && b["operatorId"] == "aws") {
    form = "aws";
  }
  util::Json& c = b["contents"];
  if (cmd == "updateAccountInfo" && c["accountId"] != (form == "v2" ? "AbC123" : op)) form = "?";
  if (cmd == "setAirconStat" && (c.contains("opemode") && c["opemode"] == 0) != (form == "v2")) form = "?";
  return cmd + " " + form;
}

TEST_F(MhiDriver, ResultsOf2And20MakeTheDriverRegisterAgain) {
  const char* busy =
      "busy: the unit did not take the change (result 2), someone else may be controlling it - try again in a minute";
  struct Case {
    const char* name;
    std::deque<int> account, change;
    util::Json versions;
    std::vector<std::string> requests;
    std::string err;
  } cases[] = {
      {"a change answered 2 registers again and is sent once more",
       {},
       {2},
       util::Json::object(),
       {"getAirconStat", "updateAccountInfo v1", "setAirconStat v1", "updateAccountInfo v1", "setAirconStat v1",
        "getAirconStat"},
       ""},
      {"a registration answered 20 is sent once more in the other form, which the change then uses",
       {20},
       {},
       util::Json::object(),
       {"getAirconStat", "updateAccountInfo v1", "updateAccountInfo v2", "setAirconStat v2", "getAirconStat"},
       ""},
      {"after a refused registration the change goes as aws; its 2 registers again and leaves aws",
       {5},
       {2},
       util::Json::object(),
       {"getAirconStat", "updateAccountInfo v1", "setAirconStat aws", "updateAccountInfo v1", "setAirconStat v1",
        "getAirconStat"},
       ""},
      {"a registration refused after a 2 sends the change once more as aws",
       {0, 5},
       {2},
       util::Json::object(),
       {"getAirconStat", "updateAccountInfo v1", "setAirconStat v1", "updateAccountInfo v1", "setAirconStat aws",
        "getAirconStat"},
       ""},
      {"a version 2 unit in aws mode does not register again on a 2: the change is reported busy",
       {5},
       {2},
       util::Json{{"mcu", {{"firmVer", "150"}}}},
       {"getAirconStat", "updateAccountInfo v2", "setAirconStat v2", "getAirconStat", "getAirconStat"},
       busy},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh controller: what the driver knows of a unit lasts for its life.
    ctl = std::make_unique<Controller>(io.get_executor(), testing::fake_options(ft));
    {
      std::lock_guard lk(adapter.mu);
      adapter.block = {};
      adapter.account_results = c.account;
      adapter.change_results = c.change;
      adapter.versions = c.versions;
    }
    TestServer dev(io.get_executor(), [this](const Seen& s) { return adapter(s); });
    auto o = run("mhi", at(dev, {{"aircon", "AbC123"}}), R"({"power":true})");
    EXPECT_EQ(err_of(o), c.err);
    EXPECT_EQ(o.state.thermo->on, c.err.empty());
    std::vector<std::string> requests;
    for (const auto& s : dev.seen()) requests.push_back(request_form(s));
    EXPECT_EQ(requests, c.requests);
  }
}

}  // namespace
}  // namespace kb::ctl
