// A home device reached from a paired remote through its home: the home and the remote in
// two network namespaces, the device in a third that only the home's namespace reaches.
// The remote opens the device through "/api/dev/open": its web page through the local
// HTTP proxy (key, login, the device's redirect and cookie) and a TCP port through the
// forwarder, 64 MiB each way, checksummed. It switches a relay through the home, and the
// home's own proxy of a device starts anew, with a new key, after the share changed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/json.hpp"
#include "tests/e2e/process.hpp"

namespace kb::e2e {
namespace {

namespace fs = std::filesystem;
using util::dump_compact;
using util::Json;

constexpr const char* kDeviceIp = "192.168.77.2";
constexpr const char* kHomeLeafIp = "192.168.77.1";
constexpr int kStreamPort = 554;  // the stream port: the only one a forwarder serves
// Four times the largest window a stream may grow to (16 MiB, yamux and QUIC alike), so the
// forwarder's stream fills and frees its windows again and again in both directions.
constexpr std::size_t kStreamBytes = std::size_t{64} << 20;

// The device: a web page and a relay's resources on port 80 and, on port 9000, a stream
// port that sends back every byte it gets and, after the sender's half-close, the SHA-256
// of them in hex.
// Prints "ready <pid>" once both listen.
constexpr const char* kFakeDevice = R"PY(
import hashlib, http.server, json, os, socket, sys, threading

class Page(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def answer(self, status, body, ctype, extra=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        host = self.headers.get("Host", "")
        if self.path == "/":
            return self.answer(200, "<h1>Camera 7</h1>", "text/html")
        if self.path == "/login":
            # A device builds its redirect from the Host it was asked for.
            return self.answer(302, "", "text/plain", [
                ("Location", "http://" + host + "/signin?from=login"),
                ("Set-Cookie", "sid=s3cr1t; Path=/; Domain=" + sys.argv[1] + "; Secure; SameSite=None")])
        # A first-generation Shelly relay at the same address, without a password.
        if self.path == "/shelly":
            return self.answer(200, json.dumps({"type": "SHSW-1", "mac": "AABBCC000077"}), "application/json")
        if self.path == "/status":
            return self.answer(200, json.dumps({"relays": [{"ison": relay["on"]}]}), "application/json")
        if self.path == "/settings":
            return self.answer(200, json.dumps({"relays": [{"name": "Kettle"}]}), "application/json")
        if self.path.startswith("/relay/0?turn="):
            relay["on"] = self.path.endswith("=on")
            return self.answer(200, json.dumps({"ison": relay["on"]}), "application/json")
        if self.path == "/whoami":
            seen = {"cookie": self.headers.get("Cookie", ""), "host": host,
                    "forwarded": self.headers.get("X-Forwarded-For", "") + self.headers.get("Forwarded", "")}
            return self.answer(200, json.dumps(seen), "application/json")
        return self.answer(404, "", "text/plain")

def stream(conn):
    h = hashlib.sha256()
    while True:
        b = conn.recv(1 << 16)
        if not b:
            break
        h.update(b)
        conn.sendall(b)
    conn.sendall(h.hexdigest().encode())
    conn.close()

def stream_port():
    ln = socket.socket()
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind((sys.argv[1], int(sys.argv[2])))
    ln.listen(8)
    ready.set()
    while True:
        c, _ = ln.accept()
        threading.Thread(target=stream, args=(c,), daemon=True).start()

relay = {"on": False}
ready = threading.Event()
web = http.server.ThreadingHTTPServer((sys.argv[1], 80), Page)
threading.Thread(target=web.serve_forever, daemon=True).start()
threading.Thread(target=stream_port, daemon=True).start()
ready.wait()
print("ready", os.getpid(), flush=True)
threading.Event().wait()
)PY";

// Whether a TCP connection to ip:port opens from namespace `ns`.
bool connects_from(int ns, const std::string& ip, int port) {
  bool ok = false;
  on_thread_in(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  });
  return ok;
}

// A SHA-256 in lower-case hex, fed piece by piece.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", md[i]);
      out += b;
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// What one connection carried: the SHA-256 of the bytes sent, of the first as many bytes
// that came back, what followed them, and whether the exchange ran to its end.
struct Carried {
  std::string sent, echoed, trailer;
  std::size_t back = 0;
  bool complete = false;
};

// Sends `total` pseudo-random bytes on 127.0.0.1:port of namespace `ns` while reading what
// comes back, half-closes, and reads to the end.
Carried carry_through(int ns, int port, std::size_t total) {
  Carried out;
  int fd = -1;
  on_thread_in(ns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  if (fd < 0) return out;
  // A stalled tunnel ends the test instead of hanging it.
  timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  bool sent_all = false;
  std::thread writer([&] {
    Digest d;
    std::mt19937_64 gen(25);
    std::vector<std::uint64_t> block(1 << 13);  // 64 KiB
    std::size_t left = total;
    while (left > 0) {
      for (auto& w : block) w = gen();
      const auto* p = reinterpret_cast<const char*>(block.data());
      const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
      d.add(p, n);
      std::size_t off = 0;
      while (off < n) {
        const ssize_t w = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      if (off < n) break;
      left -= n;
    }
    out.sent = d.hex();
    sent_all = left == 0;
    ::shutdown(fd, SHUT_WR);
  });
  Digest back;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) {
      out.complete = n == 0;
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    const std::size_t echo = std::min(got, total - out.back);
    back.add(buf.data(), echo);
    out.back += echo;
    out.trailer.append(buf.data() + echo, got - echo);
  }
  writer.join();
  ::close(fd);
  out.echoed = back.hex();
  out.complete = out.complete && sent_all;
  return out;
}

// The port and key of a proxy's login address "http://127.0.0.1:<port>/__kbw/login?k=<key>&next=...".
std::pair<int, std::string> login_parts(const std::string& url) {
  const std::string origin = "http://127.0.0.1:";
  if (!url.starts_with(origin)) return {0, ""};
  const int port = std::atoi(url.c_str() + origin.size());
  const auto k = url.find("?k=");
  const auto amp = url.find('&', k);
  if (k == std::string::npos || amp == std::string::npos) return {port, ""};
  return {port, url.substr(k + 3, amp - k - 3)};
}

class DevicesThroughHome : public testing::Test {
 protected:
  VethPair lan;  // home on side 0, remote on side 1, the device on a leaf of side 0
  Instance home{"dev-home"};
  Instance remote{"dev-remote"};
  pid_t home_pid = 0, remote_pid = 0;
  FILE* device = nullptr;
  pid_t device_pid = 0;
  std::string home_id, remote_id, cam, hidden;

  void SetUp() override {
    if (lan.error) KB_SKIP_OR_FAIL(*lan.error);
    if (auto failed = lan.add_leaf(0, kHomeLeafIp, kDeviceIp)) KB_SKIP_OR_FAIL(*failed);
    const fs::path script = home.root / "fake_device.py";
    ASSERT_TRUE(util::write_file(script, kFakeDevice));
    const std::string cmd =
        "exec /usr/bin/python3 " + script.string() + " " + kDeviceIp + " " + std::to_string(kStreamPort);
    on_thread_in(lan.leaf, [&] { device = ::popen(cmd.c_str(), "r"); });
    ASSERT_NE(device, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, device), nullptr) << "the fake device did not start";
    ASSERT_EQ(std::sscanf(line, "ready %d", &device_pid), 1) << line;

    home.netns = lan.ns[0];
    remote.netns = lan.ns[1];
    const PairedPrograms paired = start_paired(home, remote);
    home_pid = paired.home_pid;
    remote_pid = paired.remote_pid;
    home_id = paired.home_id;
    remote_id = paired.remote_id;
    ASSERT_TRUE(paired.failed.empty()) << paired.failed;

    cam = add_device("Camera");
    hidden = add_device("Doorbell");
    ASSERT_TRUE(grant_to_remote(cam)) << remote.state()["homes"].dump();
  }
  void TearDown() override {
    if (remote_pid) remote.stop(remote_pid);
    if (home_pid) home.stop(home_pid);
    if (device_pid > 0) ::kill(device_pid, SIGTERM);
    if (device) ::pclose(device);
  }

  // The body of "/api/shares/device" for a device at the fake's address; `id` empty adds.
  static Json device_spec(const std::string& id, const std::string& name, const std::string& ctl = "") {
    return Json{{"id", id},
                {"name", name},
                {"ip", kDeviceIp},
                {"subtype", "camera"},
                {"ports", Json::array({80, kStreamPort})},
                {"web", 80},
                {"ctl", ctl}};
  }
  std::string add_device(const std::string& name, const std::string& ctl = "") {
    auto added = home.post("/api/shares/device", dump_compact(device_spec("", name, ctl)));
    const std::string id = added.value("added", "");
    EXPECT_FALSE(id.empty()) << added.dump();
    return id;
  }

  // Grants the share to the remote and waits until the remote lists it among the home's
  // with that permission.
  bool grant_to_remote(const std::string& share, const std::string& perm = "r") {
    home.post("/api/grants", dump_compact(Json{{"peer", remote_id}, {"share", share}, {"perm", perm}}));
    remote.post("/api/homes/refresh", dump_compact(Json{{"id", home_id}}));
    return util::testing::eventually([&] {
      const Json st = remote.state();
      for (const auto& h : st["homes"]) {
        if (h["id"] != home_id) continue;
        for (const auto& s : h["shares"]) {
          if (s["id"] == share && s["perm"] == perm) return true;
        }
      }
      return false;
    });
  }
  // The home's event-log lines with exactly this text.
  std::size_t home_logged(const std::string& text) {
    std::size_t n = 0;
    const Json st = home.state();
    for (const auto& l : st["log"]) n += l.value("text", "") == text;
    return n;
  }

  // A request to the remote's proxy on `port` as its browser sends it.
  Answer browse(int port, const std::string& target, const std::string& cookie = "") {
    return http_in(remote.netns, port, target, "", std::nullopt, "",
                   cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
  }
};

TEST_F(DevicesThroughHome, PageAndStreamPortOpenThroughTheHomeOnly) {
  ASSERT_TRUE(connects_from(lan.ns[0], kDeviceIp, 80)) << "the home reaches the device";
  EXPECT_FALSE(connects_from(lan.ns[1], kDeviceIp, 80)) << "the remote has no way to the device but its home";

  // The web page through the remote's HTTP proxy.
  const Json opened = remote.post("/api/dev/open", dump_compact(Json{{"h", home_id}, {"s", cam}}));
  const auto [port, key] = login_parts(opened.value("url", ""));
  ASSERT_GT(port, 0) << opened.dump();
  ASSERT_FALSE(key.empty()) << opened.dump();
  EXPECT_EQ(browse(port, "/").status, 403) << "no key, no page";

  const Answer login = browse(port, "/__kbw/login?k=" + key + "&next=%2Fwhoami");
  ASSERT_EQ(login.status, 302) << login.head;
  EXPECT_EQ(login.header("Location").value_or(""), "/whoami");
  const std::string key_cookie = "kbw_k" + std::to_string(port) + "=" + key;
  EXPECT_TRUE(login.header("Set-Cookie").value_or("").starts_with(key_cookie)) << login.head;

  const Answer page = browse(port, "/", key_cookie);
  EXPECT_EQ(page.status, 200) << page.head;
  EXPECT_EQ(page.body, "<h1>Camera 7</h1>");

  // The device's own login redirect lands on the proxy, and its cookie comes back under
  // the proxy's name for it, without the attributes that would keep it from the browser.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const Answer signin = browse(port, "/login", key_cookie);
  ASSERT_EQ(signin.status, 302) << signin.head;
  EXPECT_EQ(signin.header("Location").value_or(""), origin + "/signin?from=login");
  const std::string jar = "kbwc" + std::to_string(port) + "_sid=s3cr1t";
  const std::string set = signin.header("Set-Cookie").value_or("");
  EXPECT_TRUE(set.starts_with(jar + ";")) << set;
  EXPECT_EQ(set.find("Domain"), std::string::npos) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Lax"), std::string::npos) << set;

  // The device sees its own cookie, none of the proxies' keys, and no forwarding header.
  const Answer who = browse(port, "/whoami", key_cookie + "; " + jar + "; kbw_k47999=another");
  ASSERT_EQ(who.status, 200) << who.head;
  const Json seen = who.json();
  EXPECT_EQ(seen["cookie"], "sid=s3cr1t") << who.body;
  EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(port)) << who.body;
  EXPECT_EQ(seen["forwarded"], "") << who.body;

  // A device the home did not grant is refused, with no proxy started for it.
  const Json refused = remote.post("/api/dev/open", dump_compact(Json{{"h", home_id}, {"s", hidden}}), 400);
  EXPECT_EQ(refused["code"], "err.s.forbidden") << refused.dump();

  // The stream port through the forwarder: 64 MiB out and back, checksummed on both ends.
  const Json forward = remote.post(
      "/api/dev/open", dump_compact(Json{{"h", home_id}, {"s", cam}, {"mode", "rtsp"}, {"port", kStreamPort}}));
  const int fport = forward.value("port", 0);
  ASSERT_GT(fport, 0) << forward.dump();
  const Carried c = carry_through(remote.netns, fport, kStreamBytes);
  EXPECT_TRUE(c.complete) << "the exchange broke off after " << c.back << " bytes back";
  EXPECT_EQ(c.back, kStreamBytes);
  EXPECT_EQ(c.trailer, c.sent) << "what the device got differs from what was sent";
  EXPECT_EQ(c.echoed, c.sent) << "what came back differs from what the device sent";

  // The web page never gets a keyless forwarder.
  const Json web_forward =
      remote.post("/api/dev/open", dump_compact(Json{{"h", home_id}, {"s", cam}, {"mode", "rtsp"}, {"port", 80}}), 400);
  EXPECT_EQ(web_forward["code"], "err.dev.noport") << web_forward.dump();
}

TEST_F(DevicesThroughHome, ARelayIsSwitchedOverThePeerLinkByItsHomesDriver) {
  const std::string kettle = add_device("Kettle", "shelly");
  ASSERT_TRUE(grant_to_remote(kettle, "rw")) << remote.state()["homes"].dump();
  auto ctl_from = [&](Instance& who, const std::string& h, const Json& cmd) {
    Json body{{"h", h}, {"s", kettle}};
    if (!cmd.is_null()) body["cmd"] = cmd;
    return who.post("/api/ctl", dump_compact(body));
  };

  const Json read = ctl_from(remote, home_id, nullptr);
  ASSERT_TRUE(read["channels"].is_array()) << read.dump();
  EXPECT_EQ(read["type"], "switch") << read.dump();
  EXPECT_EQ(read["channels"][0]["name"], "Kettle");
  EXPECT_EQ(read["channels"][0]["on"], false);

  const Json on = ctl_from(remote, home_id, Json{{"ch", "0"}, {"on", true}});
  EXPECT_EQ(on["channels"][0]["on"], true) << on.dump();
  // The relay itself switched: the home, which reaches it, reads it on.
  const Json at_home = ctl_from(home, "", nullptr);
  EXPECT_EQ(at_home["channels"][0]["on"], true) << at_home.dump();

  // A device share the home did not grant is no one's to switch.
  const Json off{{"ch", "0"}, {"on", false}};
  const Json refused = remote.post("/api/ctl", dump_compact(Json{{"h", home_id}, {"s", hidden}, {"cmd", off}}), 400);
  EXPECT_EQ(refused["code"], "err.s.forbidden") << refused.dump();
  EXPECT_EQ(ctl_from(home, "", nullptr)["channels"][0]["on"], true);
}

// A read grant on the relay reads it and switches nothing; "rw" does both. The reads are
// the three forms of an empty command.
TEST_F(DevicesThroughHome, AReadGrantReadsTheRelayAndOnlyReadWriteSwitchesIt) {
  const std::string kettle = add_device("Kettle", "shelly");
  const std::string refusal =
      "[SHARE] …" + remote_id.substr(remote_id.size() - 8) + " ctl on " + kettle + " refused: forbidden";
  const struct {
    const char* perm;
    const char* cmd;   // the "cmd" member as written; empty: none
    bool on;           // the relay afterwards; false for a refused command too
    std::string code;  // empty: the state comes back
  } rows[] = {
      {"r", "", false, ""},      {"r", "{}", false, ""},
      {"r", "null", false, ""},  {"r", R"({"ch":"0","on":true})", false, "err.s.forbidden"},
      {"rw", "", false, ""},     {"rw", "{}", false, ""},
      {"rw", "null", false, ""}, {"rw", R"({"ch":"0","on":true})", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.perm) + " " + row.cmd);
    ASSERT_TRUE(grant_to_remote(kettle, row.perm)) << remote.state()["homes"].dump();
    const std::string req = R"({"h":")" + home_id + R"(","s":")" + kettle + "\"" +
                            (*row.cmd ? std::string(R"(,"cmd":)") + row.cmd : std::string()) + "}";
    Json got = remote.post("/api/ctl", req, row.code.empty() ? 200 : 400);
    if (row.code.empty()) {
      ASSERT_TRUE(got["channels"].is_array()) << got.dump();
      EXPECT_EQ(got["channels"][0]["name"], "Kettle");
      EXPECT_EQ(got["channels"][0]["on"], row.on) << got.dump();
    } else {
      EXPECT_EQ(got["code"], row.code) << got.dump();
    }
    // The home, which reaches the relay, reads what it is now.
    Json at_home = home.post("/api/ctl", dump_compact(Json{{"h", ""}, {"s", kettle}}));
    EXPECT_EQ(at_home["channels"][0]["on"], row.on) << at_home.dump();
  }
  EXPECT_EQ(home_logged(refusal), 1u) << home.state()["log"].dump();
}

TEST_F(DevicesThroughHome, AShareUpdateGivesTheNextOpenANewKeyOnTheSamePort) {
  auto open_own = [&] {
    const Json opened = home.post("/api/dev/open", dump_compact(Json{{"h", ""}, {"s", cam}}));
    auto parts = login_parts(opened.value("url", ""));
    EXPECT_GT(parts.first, 0) << opened.dump();
    EXPECT_FALSE(parts.second.empty()) << opened.dump();
    return parts;
  };
  auto page_with = [&](int port, const std::string& key) {
    return http_in(home.netns, port, "/", "", std::nullopt, "",
                   "Cookie: kbw_k" + std::to_string(port) + "=" + key + "\r\n");
  };
  const auto [port, key] = open_own();
  ASSERT_GT(port, 0);
  EXPECT_EQ(page_with(port, key).body, "<h1>Camera 7</h1>");
  EXPECT_EQ(open_own(), std::make_pair(port, key)) << "an open before any change reuses the proxy";

  home.post("/api/shares/device", dump_compact(device_spec(cam, "Front camera")));
  const auto [again, fresh] = open_own();
  EXPECT_EQ(again, port) << "the new proxy takes the port its key derives";
  EXPECT_NE(fresh, key);
  EXPECT_EQ(page_with(again, key).status, 403) << "the old key admits no one";
  const Answer page = page_with(again, fresh);
  EXPECT_EQ(page.status, 200) << page.head;
  EXPECT_EQ(page.body, "<h1>Camera 7</h1>");
}

}  // namespace
}  // namespace kb::e2e
