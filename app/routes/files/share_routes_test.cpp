// The home's share, grant, inbox, folder and received-file routes against the recording
// platform fake.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing/api_server.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using test_support::ApiServer;
using util::Json;

constexpr const char* kDevD = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
constexpr const char* kDevE = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

struct ShareRoutes : ApiServer {
  fs::path docs() { return dir.path() / "docs"; }

  // Two paired devices (D with a grant on the folder share), a folder share with two
  // files and a camera whose driver has a user and a password.
  void before_app() override {
    ASSERT_TRUE(util::make_dir_all(docs()));
    ASSERT_TRUE(util::write_file(docs() / "one.txt", "12345"));
    ASSERT_TRUE(util::write_file(docs() / "two.txt", "123"));
    ASSERT_TRUE(util::write_file(dir.path() / "paired_peers.json",
                                 std::string("[{\"id\":\"") + kDevD +
                                     "\",\"name\":\"Dora\",\"added\":1,\"last_seen\":0," +
                                     "\"grants\":{\"s_docs0001\":\"rw\"}},{\"id\":\"" + kDevE +
                                     "\",\"name\":\"Eve\",\"added\":2,\"last_seen\":0}]"));
    ASSERT_TRUE(util::write_file(
        dir.path() / "shares.json",
        R"({"rev":1,"shares":[{"id":"s_docs0001","name":"Docs","kind":"folder","path":")" + docs().string() +
            R"(","added":1,"enabled":true},{"id":"d_cam00001","name":"Cam","kind":"device","subtype":"camera",)"
            R"("addr":"192.168.1.20","ports":[80],"web":80,"ctl":"camera","ctl_cfg":{"user":"u","pass":"p"},)"
            R"("added":2,"enabled":true}]})"));
  }

  Json call(const std::string& path, const std::string& body, int status = 200) {
    const auto a = api("POST", path, body);
    EXPECT_EQ(a.status, status) << path << " " << body << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  static const Json* share_in(const Json& state, const std::string& id) {
    for (const auto& s : state["shares"]) {
      if (s["id"] == id) return &s;
    }
    return nullptr;
  }
  std::map<std::string, std::string> grants_of(const std::string& dev) {
    for (const auto& d : app->node().list_paired()) {
      if (d.id == dev) return d.grants;
    }
    return {};
  }
};

TEST_F(ShareRoutes, FolderSettingsAreCheckedCleanedAndMade) {
  const std::string want = (dir.path() / "in" / "x").string();
  auto s = call("/api/recv/set", R"({"PATH": "\")" + dir.path().string() + R"(/in/./y/../x/\""})");
  EXPECT_EQ(s["recvDir"], want);
  EXPECT_EQ(app->st().get().recv_dir, want);
  EXPECT_TRUE(fs::is_directory(want));

  s = call("/api/downloads/set", R"({"path": ")" + want + R"("})");
  EXPECT_EQ(s["downloadDir"], want);
  EXPECT_EQ(app->st().get().download_dir, want);
  EXPECT_EQ(app->st().get().recv_dir, want);

  struct Case {
    std::string route, body, error;
  };
  const Case refused[] = {
      {"/api/recv/set", R"({"path": "rel/x"})", "not absolute"},
      {"/api/downloads/set", R"({"path": ")" + (docs() / "one.txt").string() + R"("})", "not a folder"},
      {"/api/recv/set", "not json", "empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const auto e = call(c.route, c.body, 400);
    EXPECT_EQ(e["code"], "err.folderpath");
    EXPECT_EQ(e["error"], c.error);
  }
  EXPECT_EQ(app->st().get().download_dir, want);
}

TEST_F(ShareRoutes, AddingFolderShares) {
  const fs::path gone = dir.path() / "gone";
  auto e = call("/api/shares/add", R"({"path": ")" + gone.string() + R"(", "name": "G"})", 400);
  EXPECT_EQ(e["code"], "err.folderpath");
  EXPECT_NE(e["error"].get<std::string>().find(std::make_error_code(std::errc::no_such_file_or_directory).message()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(gone));

  ASSERT_TRUE(util::make_dir_all(dir.path() / "pics"));
  auto s = call("/api/shares/add", R"({"path": " )" + dir.path().string() + R"(/pics/ ", "name": "Pics"})");
  const std::string id = s["added"];
  EXPECT_TRUE(id.starts_with("s_"));
  const Json* added = share_in(s, id);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ((*added)["path"], (dir.path() / "pics").string());
  EXPECT_EQ((*added)["name"], "Pics");
  EXPECT_TRUE(platform.calls("PickFolder").empty());

  // A blank path asks the dialog, without a start folder; cancelling adds nothing.
  const auto before = app->node().list_shares().size();
  s = call("/api/shares/add", R"({"path": "  "})");
  EXPECT_FALSE(s.contains("added"));
  EXPECT_EQ(app->node().list_shares().size(), before);
  ASSERT_EQ(platform.calls("PickFolder").size(), 1u);
  EXPECT_EQ(platform.calls("PickFolder")[0].args, (std::vector<std::string>{"", "Choose a folder to share"}));

  ASSERT_TRUE(util::make_dir_all(dir.path() / "music"));
  platform.answer([&](winutil::FakeAnswers& f) { f.picked = (dir.path() / "music").string(); });
  s = call("/api/shares/add", "{}");
  ASSERT_NE(share_in(s, s["added"]), nullptr);
  EXPECT_EQ((*share_in(s, s["added"]))["name"], "music");

  EXPECT_EQ(call("/api/shares/pick", "{}"), (Json{{"path", (dir.path() / "music").string()}, {"name", "music"}}));
  platform.answer([](winutil::FakeAnswers& f) { f.picked.reset(); });
  EXPECT_EQ(call("/api/shares/pick", "{}"), (Json{{"path", ""}}));
}

// A typed path is checked once, on the way in: the folder shared is the one the check
// named, even when its name ends in a character that only a Unicode trim drops.
TEST_F(ShareRoutes, TypedFolderIsSharedAsChecked) {
  const fs::path typed = dir.path() / "album\u00a0";  // ends in a no-break space
  ASSERT_TRUE(util::make_dir_all(typed));
  ASSERT_TRUE(util::make_dir_all(dir.path() / "album"));
  const auto s = call("/api/shares/add", R"({"path": ")" + typed.string() + R"(", "name": "A"})");
  const Json* added = share_in(s, s["added"]);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ((*added)["path"], typed.string());
}

TEST_F(ShareRoutes, DeviceSharesRenameRemoveAndOpen) {
  auto s = call("/api/shares/add-device", R"({"name": "Door", "ip": "192.168.1.30", "subtype": ""})");
  const std::string id = s["added"];
  ASSERT_NE(share_in(s, id), nullptr);
  EXPECT_EQ((*share_in(s, id))["subtype"], "camera");
  EXPECT_EQ((*share_in(s, id))["addr"], "192.168.1.30");

  const auto e = call("/api/shares/add-device", R"({"name": "Far", "ip": "203.0.113.5"})", 400);
  EXPECT_EQ(e["code"], "err.deviceip");
  EXPECT_EQ(e["error"], "address must be in the local network");

  s = call("/api/shares/rename", R"({"id": ")" + id + R"(", "name": "Front door"})");
  EXPECT_EQ((*share_in(s, id))["name"], "Front door");
  call("/api/shares/rename", R"({"id": "s_unknown", "name": "x"})");

  // Only a folder share opens; other ids answer ok and open nothing.
  for (const char* other : {"d_cam00001", "s_unknown"}) {
    EXPECT_EQ(call("/api/shares/open", std::string(R"({"id": ")") + other + "\"}"), (Json{{"ok", "1"}}));
  }
  EXPECT_TRUE(platform.calls("shellOpen").empty());
  EXPECT_EQ(call("/api/shares/open", R"({"id": "s_docs0001"})"), (Json{{"ok", "1"}}));
  ASSERT_EQ(platform.calls("shellOpen").size(), 1u);
  EXPECT_EQ(platform.calls("shellOpen")[0].args, std::vector<std::string>{docs().string()});
  platform.answer([](winutil::FakeAnswers& f) { f.open_error = Error("no file manager"); });
  EXPECT_EQ(call("/api/shares/open", R"({"id": "s_docs0001"})", 400)["error"], "no file manager");

  s = call("/api/shares/remove", R"({"id": "s_docs0001"})");
  EXPECT_EQ(share_in(s, "s_docs0001"), nullptr);
  EXPECT_TRUE(grants_of(kDevD).empty());
  const auto count = s["shares"].size();
  EXPECT_EQ(call("/api/shares/remove", R"({"id": "s_unknown"})")["shares"].size(), count);
}

TEST_F(ShareRoutes, Grants) {
  const std::string d = kDevD;
  call("/api/grants", R"({"peer": ")" + d + R"(", "share": "s_docs0001", "perm": "none"})");
  EXPECT_TRUE(grants_of(d).empty());

  auto s = call("/api/grants", R"({"Peer": ")" + d + R"(", "ALL": {"s_docs0001": "r", "d_cam00001": "rw"}})");
  EXPECT_EQ(grants_of(d), (std::map<std::string, std::string>{{"d_cam00001", "rw"}, {"s_docs0001", "r"}}));
  EXPECT_EQ((*share_in(s, "d_cam00001"))["grants"], (Json{{d, "rw"}}));
  call("/api/grants", R"({"peer": ")" + d + R"(", "all": {}})");
  EXPECT_EQ(grants_of(d).size(), 2u);

  struct Case {
    std::string body, error;
  };
  const Case refused[] = {
      {R"({"peer": ")" + d + R"(", "share": "s_docs0001", "perm": "x"})", "bad permission"},
      {R"({"peer": ")" + d + R"(", "share": "s_nope", "perm": "r"})", "unknown share"},
      {R"({"peer": "nobody", "share": "s_docs0001", "perm": "r"})", "unknown device"},
      {R"({"peer": ")" + d + R"(", "all": {"s_docs0001": "x"}})", "bad permission"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const auto e = call("/api/grants", c.body, 400);
    EXPECT_EQ(e["code"], "err.send");
    EXPECT_EQ(e["error"], c.error);
  }
  for (const char* body : {"not json", "[]", R"({"all": 3})", R"({"all": {"s_docs0001": 1}})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("/api/grants", body, 400)["code"], "err.send");
  }
  EXPECT_EQ(grants_of(d), (std::map<std::string, std::string>{{"d_cam00001", "rw"}, {"s_docs0001", "r"}}));
}

TEST_F(ShareRoutes, Inbox) {
  auto s = call("/api/devices/inbox", std::string(R"({"id": ")") + kDevE + R"(", "allow": false})");
  EXPECT_EQ(s["devices"][1]["inbox"], false);
  s = call("/api/devices/inbox", std::string(R"({"ID": ")") + kDevE + R"(", "Allow": true})");
  EXPECT_TRUE(app->node().list_paired()[1].inbox_allowed());
  const auto e = call("/api/devices/inbox", R"({"id": "nobody", "allow": true})", 400);
  EXPECT_EQ(e["code"], "err.send");
  EXPECT_EQ(e["error"], "unknown device");
}

TEST_F(ShareRoutes, SharesViewShowsGrantsStatsAndControlKeysOnly) {
  // The folder's counts come from a walk on the worker pool; the first look starts it.
  const auto folder = app->node().list_shares().at(0);
  (void)app->node().share_stats(folder);
  ASSERT_TRUE(util::testing::eventually([&] { return app->node().share_stats(folder).known; }));

  const auto s = call("/api/state", "{}");
  ASSERT_EQ(s["shares"].size(), 2u);
  const Json& docs_view = s["shares"][0];
  EXPECT_EQ(docs_view["grants"], (Json{{kDevD, "rw"}}));
  EXPECT_EQ(docs_view["items"], 2);
  EXPECT_EQ(docs_view["bytes"], 8);
  EXPECT_FALSE(docs_view.contains("ctl_set"));
  std::vector<std::string> keys;
  for (auto it = docs_view.begin(); it != docs_view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "kind", "path", "added", "enabled", "grants", "items", "bytes"}));

  const Json& cam = s["shares"][1];
  EXPECT_FALSE(cam.contains("ctl_cfg"));
  EXPECT_EQ(cam["ctl_set"], (Json{{"pass", true}, {"user", true}}));
  EXPECT_EQ(cam["grants"], Json::object());
  EXPECT_FALSE(cam.contains("items"));
  EXPECT_EQ(cam["ctl"], "camera");
}

// The received files: the records of the data folder are read at start, node events
// add to them, and the list joins them with the receive folder.
struct ReceivedRoutes : ApiServer {
  std::int64_t now_ms = util::unix_millis();
  void before_app() override {
    const std::string recent = std::to_string(now_ms - 1000);
    const std::string old = std::to_string(now_ms - 25 * 3600 * 1000);
    ASSERT_TRUE(util::write_file(dir.path() / "received.json",
                                 R"([{"name":"old.jpg","size":1,"from":"D","time":)" + old +
                                     R"(,"kind":"share","into":"S"},{"name":"x.jpg","size":7,"from":"D","time":)" +
                                     recent + R"(,"kind":"share","into":"S"}])"));
  }
};

TEST_F(ReceivedRoutes, LoadedRecordsEventsAndReveal) {
  const std::string recv = (dir.path() / "in").string();
  ASSERT_TRUE(app->st().update([&](settings::Settings& s) { s.recv_dir = recv; }));
  auto got = Json::parse(api("GET", "/api/received").body, nullptr, false);
  EXPECT_EQ(got["dir"], recv);
  ASSERT_EQ(got["items"].size(), 2u);
  EXPECT_EQ(got["items"][0]["name"], "x.jpg");
  EXPECT_EQ(got["items"][0]["into"], "S");
  EXPECT_EQ(Json::parse(api("GET", "/api/state").body, nullptr, false)["recvCount"], 1);

  app->on_node_event(node::ev::SharePut{"new.txt", "Docs", "s_1", "", 12, kDevE});
  const auto records = app->received().records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.back(), (RecvEntry{"new.txt", 12, kDevE, records.back().time, "share", "Docs"}));
  EXPECT_EQ(Json::parse(api("GET", "/api/state").body, nullptr, false)["recvCount"], 2);

  // A file that is there is shown selected; another opens the folder.
  ASSERT_TRUE(util::make_dir_all(recv));
  ASSERT_TRUE(util::write_file(fs::path(recv) / "a.txt", "x"));
  EXPECT_EQ(Json::parse(api("POST", "/api/received/reveal", R"({"name": "../../a.txt"})").body), (Json{{"ok", "1"}}));
  EXPECT_EQ(platform.calls("RevealFile").size(), 1u);
  if (!platform.calls("RevealFile").empty()) {
    EXPECT_EQ(platform.calls("RevealFile")[0].args, std::vector<std::string>{recv + "/a.txt"});
  }
  api("POST", "/api/received/reveal", R"({"name": "gone.txt"})");
  ASSERT_EQ(platform.calls("shellOpen").size(), 1u);
  EXPECT_EQ(platform.calls("shellOpen")[0].args, std::vector<std::string>{recv});
}

}  // namespace
}  // namespace kb::app
