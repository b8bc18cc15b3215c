// The transfer routes: queueing downloads and uploads, the spool files of uploads,
// cancel, retry and clear, the download folder; and whole transfers against a home
// application on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>

#include "app/testing/form_body.hpp"
#include "app/testing/two_apps.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/format.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using test_support::ApiServer;
using test_support::Flows;
using test_support::FormField;
using test_support::RawAnswer;
using util::Json;

// The upload spool files in a data folder's "tmp".
std::vector<fs::path> xr_spool_files(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(data / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("up-")) out.push_back(it->path());
  }
  return out;
}

std::string xr_read(const fs::path& p) {
  auto r = util::read_file(p);
  return r ? std::string(r->begin(), r->end()) : std::string("<missing>");
}

std::string xr_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Files of a folder whose names end in `suffix`.
std::vector<std::string> xr_names_ending(const fs::path& dir, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto n = it->path().filename().string();
    if (n.ends_with(suffix)) out.push_back(n);
  }
  return out;
}

struct XferRoutesBase {
  static RawAnswer upload_to(ApiServer& s, const std::string& body, const std::string& method = "POST") {
    const std::string extra =
        "Host: " + s.host() + "\r\nX-Kitebarrow-Token: " + s.app->token() +
        "\r\nContent-Type: multipart/form-data; boundary=" + std::string(test_support::kFormBoundary) + "\r\n";
    return s.request(method, "/api/upload", extra, body);
  }
};

// One application whose queue is stopped, so the jobs that the routes queue stay as they are.
struct TransferRoutes : ApiServer, XferRoutesBase {
  void SetUp() override {
    ApiServer::SetUp();
    if (app) app->transfers().stop();
  }
  // A saved home with a fresh peer id and no addresses.
  std::string saved_home(const std::string& name) {
    const auto id = p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()).to_base58();
    settings::PairedHost h;
    h.id = id;
    h.name = name;
    EXPECT_TRUE(app->st().update([&](settings::Settings& s) { s.hosts.push_back(h); }));
    return id;
  }
  Json post(const std::string& path, const std::string& body, int status = 200) {
    const auto a = api("POST", path, body);
    EXPECT_EQ(a.status, status) << path << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  RawAnswer upload(const std::string& body, const std::string& method = "POST") {
    return upload_to(*this, body, method);
  }
};

TEST_F(TransferRoutes, DownloadQueuesOneJobPerItemWithCleanNames) {
  const std::string id = saved_home("Den");
  const Json body{{"H", id},
                  {"S", "sh1"},
                  {"Items", Json::array({Json{{"path", "a/b.txt"}, {"name", "a/b.txt"}, {"size", 5}},
                                         Json{{"Path", "c.bin"}, {"Name", "c.bin"}, {"Size", 7}}})}};
  const auto st = post("/api/download", util::dump_compact(body));
  ASSERT_EQ(st["transfers"].size(), 2u) << st["transfers"];
  const struct {
    std::string id, path, name;
    std::int64_t size;
  } want[] = {{"t2", "c.bin", "c.bin", 7}, {"t1", "a/b.txt", "b.txt", 5}};  // newest first
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& t = st["transfers"][i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(t["id"], want[i].id);
    EXPECT_EQ(t["state"], "queued");
    EXPECT_EQ(t["dir"], "down");
    EXPECT_EQ(t["home"], id);
    EXPECT_EQ(t["homeName"], "Den");
    EXPECT_EQ(t["share"], "sh1");
    EXPECT_EQ(t["path"], want[i].path);
    EXPECT_EQ(t["name"], want[i].name);
    EXPECT_EQ(t["size"], want[i].size);
  }

  const struct {
    const char* what;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"no items", util::dump_compact(Json{{"h", id}, {"s", "sh1"}, {"items", Json::array()}}), 200, ""},
      {"unknown home", util::dump_compact(Json{{"h", "nope"}, {"items", body["Items"]}}), 400, "err.nohost"},
      {"not JSON", "{", 400, "err.send"},
      {"items not a list", util::dump_compact(Json{{"h", id}, {"items", "x"}}), 400, "err.send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = post("/api/download", c.body, c.status);
    if (c.status != 200) EXPECT_EQ(a["code"], c.code);
    EXPECT_EQ(app->transfers().snapshot().size(), 2u) << "nothing more queued";
  }
}

TEST_F(TransferRoutes, UploadSpoolsEveryFileAndQueuesIt) {
  const std::string id = saved_home("Den");
  EXPECT_EQ(upload("", "GET").body, "{\"code\":\"err.nofile\",\"error\":\"POST required\"}\n");
  EXPECT_EQ(upload(test_support::form_body({{"h", "", id}, {"s", "", "sh1"}})).body,
            "{\"code\":\"err.nofile\",\"error\":\"no file\"}\n");

  // Contents that look like parts of the form, and a NUL.
  const std::string one = "line\r\n--" + std::string(test_support::kFormBoundary) + "x\r\n" + std::string(1, '\0');
  const std::string two = xr_bytes(200 * 1024, 7);
  const auto a = upload(test_support::form_body({{"h", "", "replaced"},
                                                 {"note", "", "skipped"},
                                                 {"h", "", "  " + id + "\n"},
                                                 {"s", "", "sh1"},
                                                 {"dir", "", std::string(5000, 'd')},
                                                 {"file", "../x/one.txt", one},
                                                 {"file", "two.bin", two}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto jobs = app->transfers().snapshot();
  ASSERT_EQ(jobs.size(), 2u);
  const std::pair<std::string, const std::string*> want[] = {{"two.bin", &two}, {"one.txt", &one}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(jobs[i].dir, "up");
    EXPECT_EQ(jobs[i].state, "queued");
    EXPECT_EQ(jobs[i].home, id);
    EXPECT_EQ(jobs[i].home_name, "Den");
    EXPECT_EQ(jobs[i].share, "sh1");
    EXPECT_EQ(jobs[i].path, std::string(4096, 'd')) << "the first 4096 bytes, trimmed";
    EXPECT_EQ(jobs[i].name, want[i].first);
    EXPECT_EQ(jobs[i].size, static_cast<std::int64_t>(want[i].second->size()));
    EXPECT_TRUE(jobs[i].tmp);
    EXPECT_EQ(fs::path(jobs[i].local).parent_path(), dir.path() / "tmp");
    EXPECT_TRUE(fs::path(jobs[i].local).filename().string().starts_with("up-"));
    EXPECT_TRUE(xr_read(jobs[i].local) == *want[i].second) << "the spool file holds the exact bytes";
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second file's home is unknown: the request ends there, the first file's job stays.
  const auto b = upload(test_support::form_body(
      {{"h", "", id}, {"file", "three.txt", "3"}, {"h", "", "unknown"}, {"file", "four.txt", "4"}}));
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(Json::parse(b.body)["code"], "err.nohost");
  const auto after = app->transfers().snapshot();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].name, "three.txt");
  EXPECT_EQ(xr_read(after[0].local), "3");
  EXPECT_EQ(xr_spool_files(dir.path()).size(), 3u) << "no spool file for the refused part";
}

TEST_F(TransferRoutes, CancelAndClearThroughTheRoutes) {
  const std::string id = saved_home("Den");
  ASSERT_EQ(upload(test_support::form_body({{"h", "", id}, {"file", "a.txt", "a"}})).status, 200);
  post("/api/download", util::dump_compact(Json{{"h", id}, {"items", Json::array({Json{{"name", "b"}}})}}));
  ASSERT_EQ(xr_spool_files(dir.path()).size(), 1u);

  auto st = post("/api/transfers/cancel", R"({"id":"t1"})");
  ASSERT_EQ(st["transfers"].size(), 2u);
  EXPECT_EQ(st["transfers"][0]["id"], "t2");
  EXPECT_EQ(st["transfers"][0]["state"], "queued");
  EXPECT_EQ(st["transfers"][1]["state"], "cancelled");
  EXPECT_TRUE(util::testing::eventually([&] { return xr_spool_files(dir.path()).empty(); }))
      << "a cancelled upload's spool file goes";

  // A retry of a job that did not fail changes nothing; an unknown id neither.
  for (const char* body : {R"({"id":"t1"})", R"({"id":"t2"})", R"({"id":"t9"})", "{}"}) {
    st = post("/api/transfers/retry", body);
    EXPECT_EQ(st["transfers"][0]["state"], "queued") << body;
    EXPECT_EQ(st["transfers"][1]["state"], "cancelled") << body;
  }
  st = post("/api/transfers/clear", "{}");
  ASSERT_EQ(st["transfers"].size(), 1u);
  EXPECT_EQ(st["transfers"][0]["id"], "t2") << "queued jobs stay";
}

TEST_F(TransferRoutes, RevealOpenAndBrowse) {
  EXPECT_EQ(post("/api/transfers/reveal", R"({"id":"t7"})"), (Json{{"ok", "1"}}));
  EXPECT_TRUE(platform.calls("RevealFile").empty());

  const auto dl = dir.path() / "dl" / "in";
  ASSERT_TRUE(app->st().update([&](settings::Settings& s) { s.download_dir = dl.string(); }));
  EXPECT_EQ(post("/api/downloads/open", "{}"), (Json{{"ok", "1"}}));
  struct stat st {};
  ASSERT_EQ(::stat(dl.c_str(), &st), 0) << "made when missing";
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(platform.calls("shellOpen"), (std::vector<winutil::FakeCall>{{"shellOpen", {dl.string()}}}));

  platform.answer([](winutil::FakeAnswers& f) { f.picked.reset(); });
  EXPECT_EQ(post("/api/downloads/browse", "{}")["downloadDir"], dl.string()) << "cancelled: unchanged";
  platform.answer([](winutil::FakeAnswers& f) { f.picked = "/srv/got"; });
  EXPECT_EQ(post("/api/downloads/browse", "{}")["downloadDir"], "/srv/got");
  EXPECT_EQ(app->st().get().download_dir, "/srv/got");
  const auto picks = platform.calls("PickFolder");
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0].args.at(0), dl.string()) << "starts at the download folder";
  EXPECT_FALSE(picks[0].args.at(1).empty());
}

// Spool files that an earlier run left are gone once the application starts.
struct LeftSpoolFiles : ApiServer {
  void before_app() override {
    fs::create_directories(dir.path() / "tmp");
    for (const char* n : {"up-1", "up-22", "keep.txt"})
      ASSERT_TRUE(util::write_file(dir.path() / "tmp" / n, "x", 0600));
  }
};

TEST_F(LeftSpoolFiles, AreDeletedAtStart) {
  EXPECT_TRUE(xr_spool_files(dir.path()).empty());
  EXPECT_TRUE(fs::exists(dir.path() / "tmp" / "keep.txt")) << "only spool files are deleted";
}

// A home application sharing a folder with the remote device ("rw"), which downloads
// into its own folder.
struct TransferFlows : Flows, XferRoutesBase {
  winutil::test_support::TempDir files;  // outside the home's data folder, which it never shares
  fs::path shared, dl;
  std::string share, home_id;

  void SetUp() override {
    Flows::SetUp();
    if (HasFatalFailure()) return;
    pair_with_home();
    home_id = home.app->node().peer_id().to_base58();
    shared = files.path() / "shared";
    fs::create_directories(shared);
    auto s = home.app->node().add_share("docs", shared.native());
    ASSERT_TRUE(s) << s.error().message();
    share = s->id;
    ASSERT_TRUE(home.app->node().set_grant(app->node().peer_id().to_base58(), share, "rw"));
    dl = dir.path() / "dl";
    ASSERT_TRUE(app->st().update([&](settings::Settings& st) { st.download_dir = dl.string(); }));
  }
  std::string download_body(const std::string& path) {
    return util::dump_compact(Json{
        {"h", home_id}, {"s", share}, {"items", Json::array({Json{{"path", path}, {"name", path}, {"size", 0}}})}});
  }
  // The job once it has left "queued" and "running".
  Transfer ended(const std::string& id) {
    Transfer out;
    EXPECT_TRUE(util::testing::eventually([&] {
      for (const auto& t : app->transfers().snapshot()) {
        if (t.id == id && t.state != "queued" && t.state != "running") {
          out = t;
          return true;
        }
      }
      return false;
    }));
    return out;
  }
  bool logged(const std::string& key) {
    for (const auto& l : app->logs()) {
      if (l.key == key) return true;
    }
    return false;
  }
};

TEST_F(TransferFlows, DownloadAndUploadWholeFiles) {
  const std::string big = xr_bytes(3 * 1024 * 1024 + 17, 1);
  ASSERT_TRUE(util::write_file(shared / "big.bin", big, 0644));
  post("/api/download", download_body("big.bin"));
  const auto down = ended("t1");
  ASSERT_EQ(down.state, "done") << down.err << ": " << down.err_msg;
  EXPECT_EQ(down.local, (dl / "big.bin").string());
  EXPECT_EQ(down.final_name, "big.bin");
  EXPECT_EQ(down.done, static_cast<std::int64_t>(big.size()));
  EXPECT_TRUE(xr_read(dl / "big.bin") == big) << "byte-identical";
  EXPECT_TRUE(xr_names_ending(dl, ".part").empty());
  EXPECT_TRUE(xr_names_ending(dl, ".etag").empty());
  EXPECT_TRUE(util::testing::eventually([&] { return logged("ev.download"); }));

  EXPECT_EQ(post("/api/transfers/reveal", R"({"id":"t1"})"), (Json{{"ok", "1"}}));
  EXPECT_EQ(platform.calls("RevealFile"), (std::vector<winutil::FakeCall>{{"RevealFile", {down.local}}}));

  const std::string up = xr_bytes(2 * 1024 * 1024 + 5, 2);
  const auto a = upload_to(
      *this, test_support::form_body({{"h", "", home_id}, {"s", "", share}, {"dir", "", ""}, {"file", "up.bin", up}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto sent = ended("t2");
  ASSERT_EQ(sent.state, "done") << sent.err << ": " << sent.err_msg;
  EXPECT_EQ(sent.final_name, "up.bin");
  EXPECT_TRUE(xr_read(shared / "up.bin") == up) << "byte-identical";
  EXPECT_TRUE(xr_spool_files(dir.path()).empty()) << "the spool file is gone";
  EXPECT_TRUE(xr_names_ending(shared, ".part").empty());
  EXPECT_TRUE(util::testing::eventually([&] { return logged("ev.upload"); }));
}

TEST_F(TransferFlows, FailedDownloadIsRetriedAndCleared) {
  post("/api/download", download_body("late.txt"));
  const auto failed = ended("t1");
  ASSERT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.err, "err.s.not_found") << failed.err_msg;

  ASSERT_TRUE(util::write_file(shared / "late.txt", "now here", 0644));
  const auto st = post("/api/transfers/retry", R"({"id":"t1"})");
  EXPECT_NE(st["transfers"][0]["state"], "failed");
  const auto done = ended("t1");
  ASSERT_EQ(done.state, "done") << done.err_msg;
  EXPECT_EQ(xr_read(dl / "late.txt"), "now here");

  EXPECT_EQ(post("/api/transfers/clear", "{}")["transfers"], Json::array());
}

}  // namespace
}  // namespace kb::app
