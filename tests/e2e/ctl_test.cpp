// Device control through the running program: the program in one network namespace, a
// Shelly relay, a Hue bridge and an air conditioner's WF-RAC adapter in another at the
// home-network addresses and ports they really use, driven over "/api/ctl" and
// "/api/ctl/cfg".
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "tests/e2e/process.hpp"

namespace kb::e2e {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The devices, each on its address and port (80; the adapter 51443); every request is
// written to the log as one JSON line. Prints "ready <pid>" once all listen.
constexpr const char* kFakeDevices = R"PY(
import base64, http.server, json, os, sys, threading
from urllib.parse import urlsplit, parse_qs

log = open(sys.argv[1], "a", buffering=1)
relay = {"on": False}
AUTH = "Basic " + base64.b64encode(b"admin:pw").decode()

class Device(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        log.write(json.dumps({"dev": self.server.kind, "port": self.server.server_address[1],
                              "method": self.command, "target": self.path,
                              "auth": self.headers.get("Authorization", ""), "body": body}) + "\n")
        url = urlsplit(self.path)
        getattr(self, self.server.kind)(url.path, parse_qs(url.query), body)
    do_GET = do_POST = do_PUT = handle_any

    def shelly(self, path, q, body):
        if path == "/shelly":
            return self.answer(200, {"type": "SHSW-1", "mac": "AABBCC000002"})
        if self.headers.get("Authorization") != AUTH:
            return self.answer(401, {})
        if path == "/status":
            return self.answer(200, {"relays": [{"ison": relay["on"]}], "meters": [{"power": 5.5, "total": 120}]})
        if path == "/settings":
            return self.answer(200, {"relays": [{"name": "Kettle"}]})
        if path == "/relay/0":
            relay["on"] = q.get("turn", [""])[0] == "on"
            return self.answer(200, {"ison": relay["on"]})
        return self.answer(404, {})

    def hue(self, path, q, body):
        if self.command == "POST" and path == "/api":
            return self.answer(200, [{"success": {"username": "BRIDGE-USER"}}])
        if path == "/api/BRIDGE-USER/lights":
            return self.answer(200, {"1": {"name": "Porch", "type": "Dimmable light",
                                           "state": {"on": True, "bri": 254, "reachable": True}}})
        if self.command == "PUT" and path.startswith("/api/BRIDGE-USER/lights/"):
            return self.answer(200, [{"success": {}}])
        return self.answer(200, [{"error": {"type": 1, "description": "unauthorized user"}}])

    # The WF-RAC adapter: JSON commands whose "airconStat" carries the unit's binary status
    # (21 bytes before the 18-byte block, then a count of 0 extension records); a change
    # is 50 bytes, two blocks each followed by 01 FF FF FF FF and a CRC-16/CCITT-FALSE.
    def mhi(self, path, q, body):
        if self.command != "POST" or not path.startswith("/beaver/command/"):
            return self.answer(404, {})
        cmd = path[len("/beaver/command/"):]
        req = json.loads(body)
        if cmd == "getDeviceInfo":
            return self.answer(200, {"result": 0, "contents": {"airconId": UNIT_ID, "macAddress": UNIT_ID,
                                                               "wireless": {"firmVer": "010"}}})
        if cmd == "getAirconStat":
            if req["contents"]["airconId"] != UNIT_ID:
                return self.answer(200, {"result": 1})
            raw = bytes(21) + bytes(unit) + bytes([0])
            return self.answer(200, {"result": 0, "contents": {"airconId": UNIT_ID,
                                                               "airconStat": base64.b64encode(raw).decode()}})
        if cmd == "updateAccountInfo":
            return self.answer(200, {"result": 0})
        if cmd == "setAirconStat":
            raw = base64.b64decode(req["contents"]["airconStat"])
            if len(raw) != 50 or crc16(raw[:23]) != raw[23] | raw[24] << 8 or crc16(raw[25:48]) != raw[48] | raw[49] << 8:
                return self.answer(400, {})
            if (raw[2] & 3) >= 2:
                unit[2] = (unit[2] & ~3) | (1 if (raw[2] & 3) == 3 else 0)
            if raw[2] & 0x20:
                unit[2] = (unit[2] & 3) | (raw[2] & 0x1C)
            if raw[3] & 8:
                unit[3] = raw[3] & 7
            if raw[4] & 0x80:
                unit[4] = raw[4] & 0x7F
            return self.answer(200, {"result": 0})
        return self.answer(200, {"result": 1})

UNIT_ID = "e8c7cf000004"
# Off, mode auto, fan auto, 22 degrees set, room index 144 (21.2 degrees).
unit = [0, 0, 0x00, 0x07, 44, 144] + [0] * 12

def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc

servers = []
for spec in sys.argv[2:]:
    kind, addr = spec.split("@")
    s = http.server.ThreadingHTTPServer((addr, 51443 if kind == "mhi" else 80), Device)
    s.kind = kind
    servers.append(s)
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("ready", os.getpid(), flush=True)
threading.Event().wait()
)PY";

constexpr const char* kShellyAddr = "10.214.0.2";
constexpr const char* kHueAddr = "10.214.0.3";
constexpr const char* kAirconAddr = "10.214.0.4";

class CtlProgram : public testing::Test {
 protected:
  VethPair lan;
  Instance home{"ctl-home"};
  pid_t pid = 0;
  FILE* fakes = nullptr;
  pid_t fakes_pid = 0;
  fs::path log;

  void SetUp() override {
    if (lan.error) KB_SKIP_OR_FAIL(*lan.error);
    for (const char* addr : {kHueAddr, kAirconAddr}) {
      if (run_in(lan.ns[1], {"/usr/sbin/ip", "addr", "add", std::string(addr) + "/24", "dev", VethPair::kDev[1]}) !=
          0) {
        KB_SKIP_OR_FAIL("cannot give the devices' side another address");
      }
    }
    const fs::path script = home.root / "fake_devices.py";
    log = home.root / "devices.log";
    ASSERT_TRUE(util::write_file(script, kFakeDevices));
    const std::string cmd = "exec /usr/bin/python3 " + script.string() + " " + log.string() + " shelly@" + kShellyAddr +
                            " hue@" + kHueAddr + " mhi@" + kAirconAddr;
    on_thread_in(lan.ns[1], [&] { fakes = ::popen(cmd.c_str(), "r"); });
    ASSERT_NE(fakes, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, fakes), nullptr) << "the fake devices did not start";
    ASSERT_EQ(std::sscanf(line, "ready %d", &fakes_pid), 1) << line;

    // Three device shares of this home, as the device routes store them.
    fs::create_directories(home.data);
    ASSERT_TRUE(
        util::write_file(home.data / "shares.json",
                         std::string(R"({"rev":1,"shares":[)") +
                             R"({"id":"d_shelly001","name":"Kettle","kind":"device","subtype":"web","addr":")" +
                             kShellyAddr + R"(","ports":[80],"web":80,"ctl":"shelly","added":1,"enabled":true},)" +
                             R"({"id":"d_hue000001","name":"Bridge","kind":"device","subtype":"web","addr":")" +
                             kHueAddr + R"(","ports":[80],"web":80,"ctl":"hue","added":2,"enabled":true},)" +
                             R"({"id":"d_mhi000001","name":"Living room","kind":"device","subtype":"ac","addr":")" +
                             kAirconAddr + R"(","ports":[51443],"ctl":"mhi","added":3,"enabled":true}]})"));
    home.netns = lan.ns[0];
    pid = home.spawn();
    ASSERT_TRUE(home.wait_ready()) << home.stderr_text();
  }
  void TearDown() override {
    if (pid) home.stop(pid);
    if (fakes_pid > 0) ::kill(fakes_pid, SIGTERM);
    if (fakes) ::pclose(fakes);
  }
  Json ctl(const std::string& share, const std::string& cmd = "") {
    return home.post("/api/ctl", R"({"h":"","s":")" + share + "\"" + (cmd.empty() ? "" : R"(,"cmd":)" + cmd) + "}");
  }
  std::vector<Json> seen(const std::string& dev) {
    std::vector<Json> out;
    std::string text = util::read_file(log).value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      auto j = Json::parse(text.substr(at, end - at), nullptr, false);
      if (j.is_object() && j["dev"] == dev) out.push_back(std::move(j));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
};

TEST_F(CtlProgram, ARelayIsReadAndSwitchedWithItsPasswordAndABridgeLinksOnce) {
  // Without a password the relay asks for one.
  auto first = ctl("d_shelly001");
  EXPECT_EQ(first["need"], "auth") << first.dump();
  EXPECT_EQ(home.post("/api/ctl/cfg", R"({"s":"d_shelly001","cfg":{"user":"admin","pass":"pw"}})"),
            Json({{"ok", true}}));

  auto read = ctl("d_shelly001");
  ASSERT_TRUE(read["channels"].is_array()) << read.dump();
  EXPECT_EQ(read["channels"][0]["name"], "Kettle");
  EXPECT_EQ(read["channels"][0]["on"], false);
  auto on = ctl("d_shelly001", R"({"ch":"0","on":true})");
  EXPECT_EQ(on["channels"][0]["on"], true) << on.dump();
  bool switched = false;
  for (const auto& r : seen("shelly")) {
    if (r["target"] == "/relay/0?turn=on") {
      switched = true;
      EXPECT_EQ(r["auth"], "Basic YWRtaW46cHc=");
    }
  }
  EXPECT_TRUE(switched);

  // The bridge's link: the user it hands out is stored with the share, nothing else.
  EXPECT_EQ(ctl("d_hue000001", R"({"link":true})")["need"], "link");
  ASSERT_TRUE(util::testing::eventually([&] {
    return util::read_file(home.data / "shares.json").value_or("").find("BRIDGE-USER") != std::string::npos;
  })) << home.stderr_text();
  auto lights = ctl("d_hue000001");
  ASSERT_TRUE(lights["channels"].is_array()) << lights.dump();
  EXPECT_EQ(lights["channels"][0]["name"], "Porch");

  const std::string stored = util::read_file(home.data / "shares.json").value_or("");
  EXPECT_EQ(stored.find("\"https\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"pass\": \"pw\""), std::string::npos) << "the relay's password stays with its share";
  EXPECT_EQ(mode_of(home.data / "shares.json") & 0777, 0600);
  // No password or bridge user in what the page sees.
  const std::string state = home.get("/api/state").body;
  EXPECT_EQ(state.find("BRIDGE-USER"), std::string::npos);
  EXPECT_EQ(state.find("\"pw\""), std::string::npos);
}

TEST_F(CtlProgram, AnAirConditionerIsReadAndChangedThroughItsAdapterAtPort51443) {
  auto read = ctl("d_mhi000001");
  ASSERT_TRUE(read["thermo"].is_object()) << read.dump();
  EXPECT_EQ(read["type"], "thermostat");
  EXPECT_EQ(read["model"], "MHI WF-RAC");
  EXPECT_EQ(read["thermo"]["on"], false);
  EXPECT_EQ(read["thermo"]["mode"], "auto");
  EXPECT_EQ(read["thermo"]["set"], 22);
  EXPECT_EQ(read["thermo"]["room"], 21.2);
  EXPECT_FALSE(read.contains("err")) << read.dump();

  auto changed = ctl("d_mhi000001", R"({"power":true,"mode":"cool","set":23.5,"fan":"3"})");
  EXPECT_FALSE(changed.contains("err")) << changed.dump();
  EXPECT_EQ(changed["thermo"]["on"], true) << changed.dump();
  EXPECT_EQ(changed["thermo"]["mode"], "cool");
  EXPECT_EQ(changed["thermo"]["fan"], "3");
  EXPECT_EQ(changed["thermo"]["set"], 23.5);

  // The unit's id asked once; the change registered, sent and read back, all at 51443.
  std::vector<std::string> commands;
  for (const auto& r : seen("mhi")) {
    EXPECT_EQ(r["port"], 51443);
    EXPECT_EQ(r["method"], "POST");
    const std::string target = r["target"];
    commands.push_back(target.substr(target.rfind('/') + 1));
    auto body = Json::parse(r["body"].get<std::string>(), nullptr, false);
    EXPECT_EQ(body["command"], commands.back());
    EXPECT_TRUE(body["timestamp"].is_number_integer()) << body.dump();
    if (commands.size() > 1) EXPECT_TRUE(body["operatorId"].get<std::string>().starts_with("kbw-")) << body.dump();
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"getDeviceInfo", "getAirconStat", "getAirconStat", "updateAccountInfo",
                                                "setAirconStat", "getAirconStat"}));
}

}  // namespace
}  // namespace kb::e2e
