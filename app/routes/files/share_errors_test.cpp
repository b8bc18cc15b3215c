// Every failure code of the remote-share features as it comes out of the local API: a
// route's answer, or a transfer job's "err" in the state. Two applications in one
// process, paired; the home shares folders and a device, one folder on a small tmpfs of
// a mount namespace of the test's own; later rows run a scripted home.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "app/routes/files/browse_routes.hpp"
#include "app/testing/form_body.hpp"
#include "app/testing/two_apps.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/testing/js_peer.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/format.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/scripted_home.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node::testing::probe;
using test_support::Flows;
using test_support::RawAnswer;
using util::Json;

// The calling thread in a mount namespace of its own, with a 1 MiB tmpfs at `small`;
// the threads it starts afterwards share both. Made before the fixture's threads and
// ended after them, when the thread goes back to its first namespace.
struct SmallTmpfs {
  std::string why_not;  // empty when the tmpfs is there
  fs::path small;
  int first_ns = -1;
  bool entered = false, mounted = false;

  SmallTmpfs() {
    first_ns = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (first_ns < 0) {
      why_not = std::string("open /proc/thread-self/ns/mnt: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      why_not = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    entered = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not = std::string("mount --make-rprivate /: ") + std::strerror(errno);
      return;
    }
    small = fs::temp_directory_path() / ("kb-small-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(small, ec);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      why_not = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted = true;
  }
  ~SmallTmpfs() {
    if (mounted) ::umount2(small.c_str(), MNT_DETACH);
    if (!small.empty()) {
      std::error_code ec;
      fs::remove(small, ec);
    }
    // Fails only while a thread started here still runs; the namespace then stays, empty.
    if (entered) (void)::setns(first_ns, CLONE_NEWNS);
    if (first_ns >= 0) ::close(first_ns);
  }
};

// What one case met: a route's status, code and text, or a job's "err" and "errMsg"
// (status 0).
struct Met {
  int status = 0;
  std::string code, text;
};

struct ShareErrors : SmallTmpfs, Flows {
  winutil::test_support::TempDir files;
  std::string home_id, rw, ro, dev, small_share;
  node::testing::ScriptRelease release;

  void before_app() override {
    // Uploads wait this long for the home's last answer.
    share_times.upload_answer = 300ms;
  }
  void SetUp() override {
    Flows::SetUp();
    if (HasFatalFailure()) return;
    pair_with_home();
    home_id = home.app->node().peer_id().to_base58();
    fs::create_directories(files.path() / "rw");
    fs::create_directories(files.path() / "ro");
    util::write_file(files.path() / "rw" / "a.txt", "a", 0644);
    {
      // Far more than every buffer between the home and a browser holds.
      const int f = ::open((files.path() / "rw" / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::ftruncate(f, std::int64_t{1} << 30), 0);
      ::close(f);
    }
    const std::string self = app->node().peer_id().to_base58();
    auto a = home.app->node().add_share("Docs", (files.path() / "rw").string());
    auto b = home.app->node().add_share("Photos", (files.path() / "ro").string());
    auto d = home.app->node().add_device_share("Cam", "web", "192.168.1.20");
    ASSERT_TRUE(a && b && d);
    rw = a->id;
    ro = b->id;
    dev = d->id;
    std::vector<std::pair<std::string, std::string>> grants{{rw, "rw"}, {ro, "r"}, {dev, "r"}};
    if (mounted) {
      auto s = home.app->node().add_share("Small", small.string());
      ASSERT_TRUE(s);
      small_share = s->id;
      grants.emplace_back(small_share, "rw");
    }
    for (const auto& [id, perm] : grants) ASSERT_TRUE(home.app->node().set_grant(self, id, perm));
  }
  void TearDown() override {
    release.set();
    Flows::TearDown();
  }

  static Met met_of(const RawAnswer& a) {
    Met m{a.status, "", a.body};
    const auto j = Json::parse(a.body, nullptr, false);
    if (j.is_object()) {
      m.code = j.value("code", "");
      m.text = j.value("error", "");
    }
    return m;
  }
  Met call(const std::string& method, const std::string& target, const std::string& body = "") {
    return met_of(api(method, target, body));
  }
  Met home_call(const std::string& target, const std::string& body) { return met_of(home.api(target, body)); }
  std::string q(const std::string& share, const std::string& path) {
    return "s=" + url_path_escape(share) + "&p=" + url_path_escape(path);
  }

  // The job that the route queued last, once it ended, as the state shows it.
  Met job_after(const RawAnswer& queued) {
    if (queued.status != 200) return met_of(queued);
    std::string id;
    int newest = 0;
    for (const auto& t : app->transfers().snapshot()) {
      const int n = std::stoi(t.id.substr(1));
      if (n > newest) newest = n, id = t.id;
    }
    const bool ended = util::testing::eventually([&] {
      for (const auto& t : app->transfers().snapshot()) {
        if (t.id == id) return t.state != "queued" && t.state != "running";
      }
      return false;
    });
    if (!ended) return {0, "<still running>", id};
    const Json state = Json::parse(api("GET", "/api/state").body);
    for (const auto& t : state["transfers"]) {
      if (t["id"] != id) continue;
      EXPECT_EQ(t["state"], "failed") << t;
      return {0, t.value("err", ""), t.value("errMsg", "")};
    }
    return {0, "<no such job>", id};
  }
  Met download(const std::string& share, const std::string& path) {
    const Json body{{"s", share}, {"items", Json::array({Json{{"path", path}, {"name", "got.bin"}, {"size", 0}}})}};
    return job_after(api("POST", "/api/download", util::dump_compact(body)));
  }
  Met upload(const std::string& share, const std::string& content) {
    const std::string body = test_support::form_body({{"s", "", share}, {"dir", "", "/"}, {"file", "up.bin", content}});
    const std::string extra =
        "Host: " + host() + "\r\nX-Kitebarrow-Token: " + app->token() +
        "\r\nContent-Type: multipart/form-data; boundary=" + std::string(test_support::kFormBoundary) + "\r\n";
    return job_after(request("POST", "/api/upload", extra, body));
  }
  // An upload job of a local file that is sparse: `size` bytes on no disk.
  Met upload_sparse(const std::string& share, std::int64_t size) {
    const auto local = dir.path() / "sparse.bin";
    const int f = ::open(local.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(f, 0);
    EXPECT_EQ(::ftruncate(f, size), 0);
    ::close(f);
    Transfer t;
    t.dir = "up";
    t.share = share;
    t.path = "/";
    t.name = "sparse.bin";
    t.size = size;
    t.local = local.string();
    app->transfers().add(std::move(t));
    RawAnswer queued;
    queued.status = 200;
    return job_after(queued);
  }

  // "/api/file" streams of browsers that read a little fill the home's four file slots;
  // the fifth call.
  Met fifth_stream() {
    asio::io_context cio;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> open;
    for (int i = 0; i < 4; ++i) {
      auto s = std::make_unique<asio::ip::tcp::socket>(cio);
      s->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port())});
      const std::string raw = "GET /api/file?" + q(rw, "/huge.bin") + " HTTP/1.1\r\nHost: " + host() +
                              "\r\nX-Kitebarrow-Token: " + app->token() + "\r\n\r\n";
      asio::write(*s, asio::buffer(raw));
      std::string in(64 * 1024, '\0');
      boost::system::error_code ec;
      const std::size_t got = asio::read(*s, asio::buffer(in), ec);
      EXPECT_TRUE(in.starts_with("HTTP/1.1 200"))
          << "stream " << i << ": " << in.substr(0, std::min<std::size_t>(got, 300));
      open.push_back(std::move(s));
    }
    Met m = call("GET", "/api/file?" + q(rw, "/a.txt"));
    for (auto& s : open) {
      s->set_option(asio::socket_base::linger(true, 0));
      s->close();
    }
    EXPECT_TRUE(util::testing::eventually([&] { return probe(home.app->node()).file_slots().used() == 0; }));
    return m;
  }

  void script(node::testing::HomeScript fn) {
    ASSERT_TRUE(node::testing::script_share(home.app->node(), std::move(fn)));
  }
  void answer(const Json& a) {
    script([a](std::shared_ptr<p2p::MuxedStream> s, Json) { return node::testing::answer_once(s, a); });
  }
  void take_upload(std::int64_t have, std::optional<Json> final_answer) {
    script([this, have, final_answer](std::shared_ptr<p2p::MuxedStream> s, Json) {
      return node::testing::take_upload(s, have, final_answer, [this] { return release.hold(); });
    });
  }
};

// A download whose home sends 40 of the 100 bytes it announced, then closes.
Task<void> short_file(std::shared_ptr<p2p::MuxedStream> s, Json) {
  const Json head{{"ok", true},  {"size", 100},   {"mt", 0},    {"etag", "e1"},
                  {"offset", 0}, {"length", 100}, {"mime", "x"}};
  (void)co_await node::write_frame(*s, head);
  const std::string some(40, 'a');
  (void)co_await s->write(node::bytes_of(some));
  co_await s->close();
}

TEST_F(ShareErrors, EveryCodeComesOutThroughTheApi) {
  const std::string stranger = "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
  const std::string self = app->node().peer_id().to_base58();
  std::string js_missing;
  const struct Row {
    std::string name;
    std::function<Met()> run;
    int status;  // 0: a job's "err"
    std::string code;
    std::string text;  // found in the error text when not empty
  } rows[] = {
      // As a user meets them, against the real home.
      {"ls of no saved home", [&] { return call("GET", "/api/ls?h=" + stranger + "&" + q(rw, "/")); }, 400,
       "err.nohost", "no paired host selected"},
      {"download from a share without a grant", [&] { return download("s_nope", "/a.txt"); }, 0, "err.s.forbidden", ""},
      {"upload into a read-only share", [&] { return upload(ro, "data"); }, 0, "err.s.read_only", ""},
      {"download from outside the share", [&] { return download(rw, "/../../etc/passwd"); }, 0, "err.s.bad_path", ""},
      {"download of a missing file", [&] { return download(rw, "/none.txt"); }, 0, "err.s.not_found", ""},
      {"ls with a cursor that is no cursor", [&] { return call("GET", "/api/ls?" + q(rw, "/") + "&cursor=x"); }, 400,
       "err.s.bad_request", ""},
      {"ls of a device share", [&] { return call("GET", "/api/ls?" + q(dev, "/")); }, 400, "err.s.unsupported", ""},
      {"a fifth file stream", [&] { return fifth_stream(); }, 400, "err.s.busy", ""},
      {"upload above the home's limit",
       [&] {
         home.app->st().update([](settings::Settings& s) { s.max_file_mb = 100; });
         return upload_sparse(rw, (std::int64_t{100} << 20) + 1);
       },
       0, "err.s.too_large", ""},
      {"upload larger than the home's free space",
       [&] {
         if (!mounted) return Met{0, "err.s.no_space", "(no tmpfs)"};
         return upload(small_share, std::string(2 << 20, 'x'));
       },
       0, "err.s.no_space", ""},
      {"folder setting that is not absolute", [&] { return call("POST", "/api/downloads/set", R"({"path":"rel/x"})"); },
       400, "err.folderpath", "not absolute"},
      {"share whose list cannot be saved",
       [&] {
         fs::create_directories(home.dir.path() / "shares.json.tmp" / "x");
         auto m = home_call("/api/shares/add", util::dump_compact(Json{{"path", (files.path() / "rw").string()}}));
         fs::remove_all(home.dir.path() / "shares.json.tmp");
         return m;
       },
       400, "err.sharefolder", ""},
      {"device share at no address", [&] { return home_call("/api/shares/add-device", R"({"name":"x","ip":"nope"})"); },
       400, "err.deviceip", ""},
      {"upload by GET", [&] { return call("GET", "/api/upload"); }, 400, "err.nofile", "POST required"},
      {"grant for an unknown device",
       [&] {
         return home_call("/api/grants", util::dump_compact(Json{{"peer", stranger}, {"share", rw}, {"perm", "r"}}));
       },
       400, "err.send", "unknown device"},

      // Against a scripted home.
      {"ls answered rate_limited",
       [&] {
         answer(Json{{"ok", false}, {"err", "rate_limited"}, {"msg", "slow down"}});
         return call("GET", "/api/ls?" + q(rw, "/"));
       },
       400, "err.s.rate_limited", "slow down"},
      {"mkdir answered io_error",
       [&] {
         answer(Json{{"ok", false}, {"err", "io_error"}});
         return call("POST", "/api/mkdir", util::dump_compact(Json{{"s", rw}, {"dir", "/"}, {"name", "n"}}));
       },
       400, "err.s.io_error", ""},
      {"thumbnail of a bad size",
       [&] {
         answer(Json{{"ok", true}, {"size", 65537}});
         const auto a = api("GET", "/api/thumb?" + q(rw, "/a.jpg") + "&v=1");
         return Met{a.status, a.body, ""};
       },
       404, "no thumbnail\n", ""},
      {"download that ends short",
       [&] {
         script(short_file);
         return download(rw, "/short.bin");
       },
       0, "err.s.incomplete", "40 of 100 bytes"},
      {"upload with a resume point above the file",
       [&] {
         take_upload(1001, Json{{"ok", true}, {"final_name", "up.bin"}});
         return upload(rw, std::string(1000, 'u'));
       },
       0, "err.s.io_error", "bad resume offset 1001"},
      {"upload the home never answers",
       [&] {
         take_upload(0, std::nullopt);
         return upload(rw, std::string(1000, 'u'));
       },
       0, "err.s.io_error", "no reply from host"},

      // A saved home that is a plain libp2p peer: it speaks no share protocol.
      {"ls of a home that predates folder sharing",
       [&] {
         auto js = p2p::testing::JsPeer::start();
         if (!js) {
           js_missing = js.error().message();
           return Met{400, "err.s.oldhost", js_missing};
         }
         const settings::PairedHost old{(*js)->peer_id(), "Old", (*js)->addrs()};
         (void)app->st().update([&](settings::Settings& s) { s.hosts.push_back(old); });
         return call("GET", "/api/ls?h=" + old.id + "&" + q("s_any", "/"));
       },
       400, "err.s.oldhost", ""},

      // The home stops sharing, then starts again and forgets this device. Its ports
      // refuse the dials, TCP's at once and QUIC's when the system reports the port
      // unreachable; those reports share one budget across the whole machine, so under load
      // QUIC's may instead end at the dial's own limit, which is still within the route's.
      {"ls of a home that stopped sharing",
       [&] {
         home_call("/api/host/stop", "");
         return call("GET", "/api/ls?" + q(rw, "/"));
       },
       400, "err.connect", "connect failed"},
      {"ls of a home that forgot this device",
       [&] {
         home_call("/api/host/start", "");
         home_call("/api/devices/remove", id_body(self));
         return call("GET", "/api/ls?" + q(rw, "/"));
       },
       400, "err.s.not_paired", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Met m = r.run();
    EXPECT_EQ(m.status, r.status) << m.code << " " << m.text;
    EXPECT_EQ(m.code, r.code) << m.text;
    if (!r.text.empty()) {
      EXPECT_NE(m.text.find(r.text), std::string::npos) << m.text;
    }
  }
  // The state shows the home that forgot this device.
  post("/api/homes/refresh", id_body(home_id));
  ASSERT_TRUE(util::testing::eventually([&] {
    auto h = app->homes().record(home_id);
    return h && h->checked != 0 && !h->checking && h->not_paired;
  }));
  EXPECT_EQ(Json::parse(api("GET", "/api/state").body)["homes"][0]["notPaired"], true);
  if (!js_missing.empty()) {
    KB_SKIP_OR_FAIL("no JavaScript peer for the oldhost case: " + js_missing);
  }
  if (!mounted) {
    KB_SKIP_OR_FAIL("no small tmpfs for the no_space case: " + why_not);
  }
}

// A home that this device reaches only through a relay that is not its own (a public
// one, whose connections are limited) takes no upload larger than such a relay carries.
// The relay is named to both applications at their start, so the home reserves a slot
// on it when its sharing starts.
struct BehindARelay : ShareErrors {
  std::unique_ptr<p2p::testing::JsPeer> relay;
  std::string missing;
  void before_app() override {
    ShareErrors::before_app();
    auto js = p2p::testing::JsPeer::start({"--relay-server"});
    if (!js) {
      missing = js.error().message();
      return;
    }
    relay = std::move(*js);
    ::setenv("FERNHOLD_RELAYS", relay->addrs().front().c_str(), 1);
    // Read when the applications start: with hole punching, the home would soon turn the
    // relayed connection into a direct one, and the upload would go through.
    ::setenv("FERNHOLD_NO_HOLEPUNCH", "1", 1);
  }
  void TearDown() override {
    ShareErrors::TearDown();
    for (const char* v : {"FERNHOLD_RELAYS", "FERNHOLD_RELAY_ONLY", "FERNHOLD_NO_HOLEPUNCH"}) ::unsetenv(v);
  }
};

TEST_F(BehindARelay, AHomeBehindAPublicRelayTakesNoLargeUpload) {
  if (!relay) KB_SKIP_OR_FAIL("no JavaScript relay: " + missing);
  ASSERT_TRUE(util::testing::eventually([&] { return !home.app->node().relay_circuit_addrs().empty(); })) << [&] {
    std::string lines;
    for (const auto& l : home.app->logs()) lines += l.text + "\n";
    return lines;
  }();
  const std::vector<std::string> circuits = home.app->node().relay_circuit_addrs();
  // From now on the relay is in no list of this device's, is not hinted and is recorded
  // for no home: it learns the home's circuit addresses from its record of peers reached.
  for (App* a : {app.get(), home.app.get()}) {
    ASSERT_TRUE(a->wan().set_relays(""));
    auto switches = a->wan().switches();
    switches.relay_only = true;
    a->wan().set_switches(switches);
  }
  {
    std::lock_guard lock(node::known_hosts_mu());
    const node::KnownHost row{home_id, circuits, {}, 1};
    ASSERT_TRUE(util::write_file(app->data_dir() / "known_hosts.json", node::encode_known({row}), 0600));
  }
  // The direct connection of the pairing goes, as both ends see it: until this device
  // has seen the close too, its upload could still go over the dying connection.
  home.app->node().close_peer(app->node().peer_id().to_base58());
  ASSERT_TRUE(wait_unconnected());

  const Met big = upload(rw, std::string(node::kRelayLimitBytes + 1, 'u'));
  EXPECT_EQ(big.code, "err.relaylimited") << big.text;
  EXPECT_NE(big.text.find("needs a direct connection or your own relay"), std::string::npos) << big.text;
}

}  // namespace
}  // namespace kb::app
