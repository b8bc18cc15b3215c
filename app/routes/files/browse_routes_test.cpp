// The home status and browsing routes against a real home: two applications in one
// process, paired, the home sharing one folder read-write and one read-only.
#include "app/routes/files/browse_routes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/homes/homes.hpp"
#include "app/testing/two_apps.hpp"
#include "internal/node/thumbs/testing/pictures.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "tests/node/testing/node_probe.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using node::testing::probe;
using test_support::Flows;
using test_support::RawAnswer;
using util::Json;

TEST(ServedType, BrowsersNeverRunWhatAHomeSends) {
  const struct {
    std::string mime, want;
  } rows[] = {
      {"text/html", "application/octet-stream"},
      {"TEXT/HTML", "application/octet-stream"},  // the check ignores letter case
      {"application/xhtml+xml", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
      {"image/SVG+xml", "application/octet-stream"},
      {"text/javascript", "application/octet-stream"},
      {"application/JavaScript", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"text/css", "text/plain; charset=utf-8"},
      {"Text/Plain", "text/plain; charset=utf-8"},
      {"image/png", "image/png"},
      {"application/pdf", "application/pdf"},
  };
  for (const auto& r : rows) EXPECT_EQ(served_type(r.mime), r.want) << r.mime;
}

TEST(InlineDisposition, LastElementEscaped) {
  const struct {
    std::string path, want;
  } rows[] = {
      {"/Docs/Übersicht 1.pdf", "inline; filename*=UTF-8''%C3%9Cbersicht%201.pdf"},
      {"/a.txt", "inline; filename*=UTF-8''a.txt"},
      {"/dir/sub/", "inline; filename*=UTF-8''sub"},
      {"x\";y", "inline; filename*=UTF-8''x%22%3By"},
  };
  for (const auto& r : rows) EXPECT_EQ(inline_disposition(r.path), r.want) << r.path;
}

std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

struct Browse : Flows {
  winutil::test_support::TempDir files;
  std::string home_id, rw, ro;

  void SetUp() override {
    Flows::SetUp();
    if (HasFatalFailure()) return;
    pair_with_home();
    home_id = home.app->node().peer_id().to_base58();
    fs::create_directories(files.path() / "rw");
    fs::create_directories(files.path() / "ro");
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) util::write_file(files.path() / "rw" / n, n, 0644);
    util::write_file(files.path() / "ro" / "keep.txt", "keep", 0644);
    const std::string self = app->node().peer_id().to_base58();
    auto a = home.app->node().add_share("Docs", (files.path() / "rw").string());
    auto b = home.app->node().add_share("Photos", (files.path() / "ro").string());
    ASSERT_TRUE(a && b);
    rw = a->id;
    ro = b->id;
    ASSERT_TRUE(home.app->node().set_grant(self, rw, "rw"));
    ASSERT_TRUE(home.app->node().set_grant(self, ro, "r"));
  }
  RawAnswer get(const std::string& target) { return api("GET", target); }
  Json get_json(const std::string& target, int status = 200) {
    const auto a = get(target);
    EXPECT_EQ(a.status, status) << target << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  std::string q(const std::string& share, const std::string& path) {
    return "s=" + url_path_escape(share) + "&p=" + url_path_escape(path);
  }
};

TEST_F(Browse, LsPagesAndALimitThatIsNoNumberSendsZero) {
  const auto page = get_json("/api/ls?" + q(rw, "/") + "&limit=2&sort=name");
  ASSERT_EQ(page["entries"].size(), 2u) << page;
  EXPECT_EQ(page["entries"][0]["n"], "a.txt");
  EXPECT_EQ(page["entries"][0]["t"], "f");
  EXPECT_EQ(page["entries"][0]["sz"], 5);
  EXPECT_EQ(page["total"], 3);
  EXPECT_NE(page["next"], "");
  const auto rest = get_json("/api/ls?" + q(rw, "/") +
                             "&sort=name&limit=2&cursor=" + url_path_escape(page["next"].get<std::string>()));
  ASSERT_EQ(rest["entries"].size(), 1u);
  EXPECT_EQ(rest["entries"][0]["n"], "c.txt");
  // "1x" is not read as 1: the home gets 0 and uses its own page size.
  const auto all = get_json("/api/ls?" + q(rw, "/") + "&limit=1x");
  EXPECT_EQ(all["entries"].size(), 3u) << all;
  EXPECT_EQ(all["next"], "");

  fs::create_directories(files.path() / "rw" / "empty");
  const auto none = get_json("/api/ls?" + q(rw, "/empty"));
  EXPECT_TRUE(none["entries"].is_array()) << "an empty folder lists [], not null: " << none;
}

TEST_F(Browse, FailuresAnswerShareCodes) {
  const std::string stranger = "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
  const struct {
    std::string name, method, target, body, code;
  } rows[] = {
      {"ls, no such home", "GET", "/api/ls?h=" + stranger + "&" + q(rw, "/"), "", "err.nohost"},
      {"ls, outside the share", "GET", "/api/ls?" + q(rw, "/../.."), "", "err.s.bad_path"},
      {"ls, missing folder", "GET", "/api/ls?" + q(rw, "/nope"), "", "err.s.not_found"},
      {"ls, unknown share", "GET", "/api/ls?" + q("nope", "/"), "", "err.s.forbidden"},
      {"mkdir, read-only share", "POST", "/api/mkdir", Json{{"s", ro}, {"dir", "/"}, {"name", "x"}}.dump(),
       "err.s.read_only"},
      {"mkdir, missing folder", "POST", "/api/mkdir", Json{{"s", rw}, {"dir", "/nope"}, {"name", "x"}}.dump(),
       "err.s.not_found"},
      // A body that does not decode leaves every field empty: the selected home, no share.
      {"mkdir, body no JSON", "POST", "/api/mkdir", "{not json", "err.s.forbidden"},
      {"mkdir, no such home", "POST", "/api/mkdir", Json{{"h", stranger}, {"s", rw}}.dump(), "err.nohost"},
      {"file, missing", "GET", "/api/file?" + q(rw, "/none.txt"), "", "err.s.not_found"},
      {"file, a folder", "GET", "/api/file?" + q(rw, "/"), "", "err.s.not_found"},
  };
  for (const auto& r : rows) {
    const auto a = api(r.method, r.target, r.body);
    EXPECT_EQ(a.status, 400) << r.name << ": " << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8") << r.name;
    const auto j = Json::parse(a.body, nullptr, false);
    EXPECT_EQ(j.value("code", ""), r.code) << r.name << ": " << a.body;
    EXPECT_NE(j.value("error", ""), "") << r.name;
  }
}

TEST_F(Browse, MkdirTakesKeysInAnyCaseAndGivesTheHomesName) {
  const auto made = api("POST", "/api/mkdir", Json{{"S", rw}, {"DIR", "/"}, {"Name", "New"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Json::parse(made.body), (Json{{"name", "New"}}));
  EXPECT_TRUE(fs::is_directory(files.path() / "rw" / "New"));
  const auto again = api("POST", "/api/mkdir", Json{{"s", rw}, {"dir", "/"}, {"name", "New"}}.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string second = Json::parse(again.body)["name"];
  EXPECT_NE(second, "New") << "the home picks a free name";
  EXPECT_TRUE(fs::is_directory(files.path() / "rw" / second));
}

TEST_F(Browse, ThumbnailsComeFromTheHomeOnceAndFailAsPlain404) {
  util::write_file(files.path() / "rw" / "pic.jpg", node::thumbs::testing::jpeg_of(640, 480), 0644);
  const std::string target = "/api/thumb?" + q(rw, "/pic.jpg") + "&v=1";
  const auto first = get(target);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.header("Cache-Control"), "private, max-age=600");
  const auto [w, h] = node::thumbs::testing::jpeg_size(first.body);
  EXPECT_LE(std::max(w, h), 256);

  const auto missing = get("/api/thumb?" + q(rw, "/a.txt") + "&v=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no thumbnail\n");
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");

  // The cache answers without the home.
  home_post("/api/host/stop");
  const auto cached = get(target);
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.body, first.body);
}

TEST_F(Browse, FileHeadersFollowTheReportedType) {
  const bool system_types = fs::exists("/etc/mime.types");
  const struct {
    std::string name, type;
    bool needs_system_types;
  } rows[] = {
      {"page.html", "application/octet-stream", true},   {"style.css", "text/plain; charset=utf-8", true},
      {"pic.svg", "application/octet-stream", true},     {"dot.png", "image/png", false},
      {"notes.txt", "text/plain; charset=utf-8", false}, {"Übersicht 1.pdf", "application/pdf", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needs_system_types && !system_types) continue;
    util::write_file(files.path() / "rw" / r.name, "body of " + r.name, 0644);
    const auto a = get("/api/file?" + q(rw, "/" + r.name));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), r.type);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(("body of " + r.name).size()));
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(a.header("Content-Disposition"), "inline; filename*=UTF-8''" + url_path_escape(r.name));
    EXPECT_EQ(a.body, "body of " + r.name);
  }
  EXPECT_EQ(get("/api/file?" + q(rw, "/Übersicht 1.pdf")).header("Content-Disposition"),
            "inline; filename*=UTF-8''%C3%9Cbersicht%201.pdf");
  if (!system_types) KB_SKIP_OR_FAIL("/etc/mime.types is missing (Debian package media-types)");
}

TEST_F(Browse, FileStreamsWhole) {
  const std::string data = pattern_bytes((3 << 20) + 12345);
  util::write_file(files.path() / "rw" / "big.bin", data, 0644);
  const auto a = get("/api/file?" + q(rw, "/big.bin"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(a.body.size(), data.size());
  EXPECT_TRUE(a.body == data) << "the bytes differ";
  EXPECT_TRUE(util::testing::eventually([&] { return probe(home.app->node()).file_slots().used() == 0; }));
}

TEST_F(Browse, ABrowserThatLeavesClosesTheHomesStream) {
  {
    // Far more than every buffer between the home and the browser holds.
    auto f = ::open((files.path() / "rw" / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::ftruncate(f, std::int64_t{1} << 30), 0);
    ::close(f);
  }
  using tcp = asio::ip::tcp;
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port())});
  const std::string raw = "GET /api/file?" + q(rw, "/huge.bin") + " HTTP/1.1\r\nHost: " + host() +
                          "\r\nX-Kitebarrow-Token: " + app->token() + "\r\n\r\n";
  asio::write(s, asio::buffer(raw));
  std::string in(256 * 1024, '\0');
  std::size_t got = 0;
  while (got < in.size()) got += s.read_some(asio::buffer(in.data() + got, in.size() - got));
  EXPECT_TRUE(in.starts_with("HTTP/1.1 200")) << in.substr(0, 200);
  EXPECT_NE(in.find("Content-Length: 1073741824\r\n"), std::string::npos);
  EXPECT_EQ(probe(home.app->node()).file_slots().used(), 1u) << "the home is still sending";
  // Going away with unread bytes resets the connection.
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
  EXPECT_TRUE(util::testing::eventually([&] { return probe(home.app->node()).file_slots().used() == 0; }))
      << "the home's stream was not closed";
}

TEST_F(Browse, StateShowsTheCheckedHome) {
  EXPECT_EQ(app->st().get().role, "remote");
  // The state that answered the pairing started a check; the grants came after it.
  ASSERT_TRUE(app->homes().record(home_id));
  const auto settled = [&] {
    auto r = app->homes().record(home_id);
    return r && r->checked != 0 && !r->checking;
  };
  ASSERT_TRUE(util::testing::eventually(settled));
  const auto listed = post("/api/homes/refresh", id_body(home_id));
  ASSERT_EQ(listed["homes"].size(), 1u);
  EXPECT_EQ(listed["homes"][0]["id"], home_id);
  ASSERT_TRUE(util::testing::eventually(settled));
  const auto h = get_json("/api/state")["homes"][0];
  EXPECT_EQ(h["online"], true) << h;
  EXPECT_EQ(h["old"], false);
  EXPECT_EQ(h["notPaired"], false);
  EXPECT_EQ(h["hostName"], home.app->st().get().device_name);
  EXPECT_EQ(h["rev"], probe(home.app->node()).shares().rev());
  EXPECT_TRUE(h["via"] == "lan" || h["via"] == "direct") << h;
  ASSERT_EQ(h["shares"].size(), 2u);
  EXPECT_EQ(h["shares"][0]["name"], "Docs");
  EXPECT_EQ(h["shares"][0]["perm"], "rw");
  EXPECT_EQ(h["shares"][1]["perm"], "r");
  // The first answered check set "lastSeen"; this one came less than a minute later.
  const std::int64_t seen = app->st().get().hosts[0].last_seen;
  EXPECT_GT(seen, 0);
  EXPECT_LE(seen, h["checked"].get<std::int64_t>());

  // The home forgets this device: the next check shows it, with no shares.
  home_post("/api/devices/remove", id_body(app->node().peer_id().to_base58()));
  // The removal closes this device's connections at the home: the check is made once both
  // ends have seen that, not over the dying connection.
  ASSERT_TRUE(wait_unconnected());
  post("/api/homes/refresh", id_body(home_id));
  ASSERT_TRUE(util::testing::eventually(settled));
  const auto gone = get_json("/api/state")["homes"][0];
  EXPECT_EQ(gone["online"], true);
  EXPECT_EQ(gone["notPaired"], true);
  EXPECT_EQ(gone["shares"], Json::array());
}

TEST_F(Browse, RefreshOfAnUnknownIdIsNeverShownAndRenameCleans) {
  const std::string stranger = "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
  post("/api/homes/refresh", id_body(stranger));
  ASSERT_TRUE(util::testing::eventually([&] {
    auto r = app->homes().record(stranger);
    return r && r->checked != 0;
  }));
  EXPECT_FALSE(app->homes().record(stranger)->online);
  const auto st = post("/api/homes/refresh", "{broken");
  ASSERT_EQ(st["homes"].size(), 1u) << "an undecodable body refreshes every home";
  EXPECT_EQ(st["homes"][0]["id"], home_id);

  const struct {
    std::string name, want;
  } rows[] = {
      {"Cabin", "Cabin"},
      {"   \t ", "Cabin"},  // blanks only: unchanged
      {std::string(100, 'n'), std::string(64, 'n')},
  };
  for (const auto& r : rows) {
    const auto renamed = post("/api/homes/rename", Json{{"ID", home_id}, {"name", r.name}}.dump());
    EXPECT_EQ(renamed["hosts"][0]["name"], r.want) << r.name;
  }
}

}  // namespace
}  // namespace kb::app
