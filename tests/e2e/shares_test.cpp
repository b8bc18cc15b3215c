// A home and a remote device, each in its own network namespace, joined by a veth pair whose
// rate is limited so that a transfer lasts a few seconds. Driven only over their local HTTP
// APIs: the home shares two folders with the remote, which downloads and uploads through
// its transfer queue while either program is killed and started again.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/node/thumbs/codec.hpp"
#include "internal/p2p/quic/quic.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/json.hpp"
#include "tests/e2e/process.hpp"

namespace {

namespace fs = std::filesystem;
using kb::util::dump_compact;
using kb::util::Json;
using kb::util::testing::eventually;
using namespace kb::e2e;

// 8 MiB at 24 Mbit/s takes about three seconds each way.
constexpr std::int64_t kBig = 8 << 20;
constexpr const char* kRate = "24mbit";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A multipart form with text fields first and one file.
std::string upload_form(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& filename, const std::string& content) {
  std::string form;
  for (const auto& [k, v] : fields) {
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return form;
}

// The names in `dir` for which `pick` holds.
std::vector<std::string> names_in(const fs::path& dir, bool (*pick)(const std::string&)) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (pick(n)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_leftover(const std::string& n) { return n.ends_with(".part") || n.ends_with(".etag"); }
bool is_spool(const std::string& n) { return n.starts_with("up-"); }

std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// Folder `dir` shared by `home` as `name`, granted to device `peer` with `perm`; its id.
std::string share_with(Instance& home, const std::string& peer, const fs::path& dir, const std::string& name,
                       const std::string& perm) {
  auto added = home.post("/api/shares/add", dump_compact(Json{{"path", dir.string()}, {"name", name}}));
  const std::string id = added.value("added", "");
  EXPECT_FALSE(id.empty()) << added.dump();
  home.post("/api/grants", dump_compact(Json{{"peer", peer}, {"share", id}, {"perm", perm}}));
  return id;
}

class SharesAcrossLan : public testing::Test {
 protected:
  VethPair lan;  // outlives both programs
  Instance home{"share-home"};
  Instance remote{"share-remote"};
  pid_t home_pid = 0, remote_pid = 0;
  std::string home_id, remote_id;
  std::string rw_id, ro_id;  // the two shares
  fs::path rw_dir, ro_dir, dl_dir;
  std::string big;  // "big.bin" in the read-only share

  void SetUp() override {
    if (lan.error) KB_SKIP_OR_FAIL(*lan.error);
    if (auto failed = lan.limit_rate(kRate)) KB_SKIP_OR_FAIL(*failed);
    // A peer killed over QUIC is noticed only after the idle timeout; over TCP its kernel
    // ends the connection at once.
    if (auto failed = lan.drop_udp()) KB_SKIP_OR_FAIL(*failed);
    home.netns = lan.ns[0];
    remote.netns = lan.ns[1];
    const PairedPrograms paired = start_paired(home, remote);
    home_pid = paired.home_pid;
    remote_pid = paired.remote_pid;
    home_id = paired.home_id;
    remote_id = paired.remote_id;
    ASSERT_TRUE(paired.failed.empty()) << paired.failed;

    rw_dir = home.root / "shared-rw";
    ro_dir = home.root / "shared-r";
    fs::create_directories(rw_dir);
    fs::create_directories(ro_dir);
    big = random_bytes(kBig, 11);
    ASSERT_TRUE(kb::util::write_file(ro_dir / "big.bin", big));
    rw_id = add_share(rw_dir, "Inbox", "rw");
    ro_id = add_share(ro_dir, "Media", "r");

    dl_dir = remote.root / "downloads";
    remote.post("/api/downloads/set", dump_compact(Json{{"path", dl_dir.string()}}));
  }

  std::string add_share(const fs::path& dir, const std::string& name, const std::string& perm) {
    return share_with(home, remote_id, dir, name, perm);
  }

  // The id of the newest job in a state answer.
  static std::string newest_job(const Json& st) {
    if (!st.contains("transfers")) {
      ADD_FAILURE() << "not a state: " << st.dump();
      return "";
    }
    int best = 0;
    for (const auto& t : st["transfers"]) best = std::max(best, std::stoi(t["id"].get<std::string>().substr(1)));
    return best == 0 ? "" : "t" + std::to_string(best);
  }

  std::string queue_download(const std::string& path, const std::string& name) {
    const Json items = Json::array({Json{{"path", path}, {"name", name}, {"size", kBig}}});
    return newest_job(remote.post("/api/download", dump_compact(Json{{"h", home_id}, {"s", ro_id}, {"items", items}})));
  }

  std::string queue_upload(const std::string& name, const std::string& content) {
    const std::string boundary = "kb-share-boundary-91d2";
    const auto a = remote.request("/api/upload",
                                  upload_form(boundary, {{"h", home_id}, {"s", rw_id}, {"dir", "/"}}, name, content),
                                  "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(a.status, 200) << a.body;
    return newest_job(a.json());
  }

  // The job `id` once `cond` holds for it; null when it never did.
  Json wait_job(const std::string& id, const std::function<bool(const Json&)>& cond) {
    Json found;
    const bool ok = eventually([&] {
      const Json st = remote.state();
      if (!st.contains("transfers")) return false;
      for (const auto& t : st["transfers"]) {
        if (t["id"] == id && cond(t)) {
          found = t;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "job " << id << ": " << remote.state().dump();
    return found;
  }

  // Job `id` once it ended; one the home refused as busy (it still holds the file for the
  // stream of a killed sender) is retried, as a user would.
  Json finish(const std::string& id) {
    for (int tries = 0; tries < 200; ++tries) {
      const Json t = wait_job(id, [](const Json& j) { return j["state"] != "queued" && j["state"] != "running"; });
      if (t.is_null() || t["state"] == "done" || t.value("err", "") != "err.s.busy") return t;
      remote.post("/api/transfers/retry", dump_compact(Json{{"id", id}}));
    }
    return nullptr;
  }

  Json wait_state(const std::string& id, const std::string& want) {
    return wait_job(id, [&](const Json& t) { return t["state"] == want; });
  }

  // Waits until job `id` is well under way, then kills `who`. An upload counts what went
  // into the socket, megabytes ahead of what the home has, so it is cut later; it is not
  // over before the home answered.
  void kill_mid_transfer(const std::string& id, Instance& who, pid_t pid) {
    const Json t = wait_job(id, [](const Json& j) {
      return j["state"] == "running" && j["done"] >= (j["dir"] == "up" ? kBig / 2 : kBig / 4);
    });
    ASSERT_FALSE(t.is_null());
    if (t["dir"] == "down") ASSERT_LT(t["done"].get<std::int64_t>(), kBig) << "the transfer ended before it was cut";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(who.wait_exit(pid), 128 + SIGKILL);
  }

  void restart(Instance& who, pid_t& pid) {
    pid = who.spawn();
    ASSERT_TRUE(who.wait_ready()) << who.stderr_text();
  }
  // The home again, once it shares: its interface answers before its host listens.
  void restart_home(pid_t& pid) {
    restart(home, pid);
    ASSERT_TRUE(eventually([&] { return home.state().value("running", false); })) << home.stderr_text();
  }

  std::string read(const fs::path& p) { return kb::util::read_file(p).value_or(""); }

  // The names of a folder page of share `share` on the home, through the remote.
  Json ls(const std::string& share, const std::string& query) {
    const auto a = remote.get("/api/ls?h=" + home_id + "&s=" + share + query);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    return a.json();
  }
  static std::vector<std::string> names_of(const Json& page) {
    std::vector<std::string> out;
    if (page.contains("entries")) {
      for (const auto& e : page["entries"]) out.push_back(e["n"]);
    }
    return out;
  }
};

// A small real JPEG: a colour gradient.
std::string gradient_jpeg() {
  kb::node::thumbs::Image img;
  img.width = 64;
  img.height = 48;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      img.rgba.insert(img.rgba.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5), 128, 255});
    }
  }
  return kb::node::thumbs::encode_jpeg(img, 85).value_or("");
}

TEST_F(SharesAcrossLan, BrowseTheHomesFolders) {
  const std::string jpeg = gradient_jpeg();
  ASSERT_FALSE(jpeg.empty());
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.txt", "hello"}, {"b.html", "<p>hi</p>"}, {"c.svg", "<svg/>"}, {"my notes.txt", "notes"}, {"photo.jpg", jpeg}};
  for (const auto& [name, content] : files) ASSERT_TRUE(kb::util::write_file(ro_dir / name, content));
  fs::create_directories(ro_dir / "sub");

  // Pages of three: folders first, then files by name.
  using Names = std::vector<std::string>;
  auto page = ls(ro_id, "&p=/&limit=3");
  EXPECT_EQ(names_of(page), (Names{"sub", "a.txt", "b.html"})) << page.dump();
  EXPECT_EQ(page["next"], "3");
  EXPECT_EQ(page["total"], 7);
  page = ls(ro_id, "&p=/&limit=3&cursor=3");
  EXPECT_EQ(names_of(page), (Names{"big.bin", "c.svg", "my notes.txt"})) << page.dump();
  EXPECT_EQ(page["next"], "6");
  page = ls(ro_id, "&p=/&limit=3&cursor=6");
  EXPECT_EQ(names_of(page), (Names{"photo.jpg"})) << page.dump();
  EXPECT_EQ(page["next"], "");
  const auto all = ls(ro_id, "&p=/");
  for (const auto& e : all["entries"]) {
    if (e["n"] == "big.bin") EXPECT_EQ(e["sz"], kBig) << e.dump();
    if (e["n"] == "photo.jpg") EXPECT_EQ(e["th"], true) << e.dump();
    if (e["n"] == "sub") EXPECT_EQ(e["t"], "d") << e.dump();
  }

  // Sorting and searching (letter case ignored).
  EXPECT_EQ(names_of(ls(ro_id, "&p=/&sort=size_desc&limit=3")), (Names{"sub", "big.bin", "photo.jpg"}));
  EXPECT_EQ(names_of(ls(ro_id, "&p=/&sort=name_desc&limit=3")), (Names{"sub", "photo.jpg", "my notes.txt"}));
  page = ls(ro_id, "&p=/&q=TXT");
  EXPECT_EQ(names_of(page), (Names{"a.txt", "my notes.txt"})) << page.dump();
  EXPECT_EQ(page["total"], 2);

  // A thumbnail of the real picture.
  const auto thumb = remote.get("/api/thumb?h=" + home_id + "&s=" + ro_id + "&p=/photo.jpg&v=1");
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb.header("Cache-Control"), "private, max-age=600");
  EXPECT_TRUE(thumb.body.starts_with("\xff\xd8\xff")) << "not a JPEG";

  // Files as the browser gets them.
  const struct {
    std::string name, type, disposition;
  } served[] = {
      {"a.txt", "text/plain; charset=utf-8", "inline; filename*=UTF-8''a.txt"},
      {"b.html", "application/octet-stream", "inline; filename*=UTF-8''b.html"},
      {"c.svg", "application/octet-stream", "inline; filename*=UTF-8''c.svg"},
      {"my notes.txt", "text/plain; charset=utf-8", "inline; filename*=UTF-8''my%20notes.txt"},
      {"photo.jpg", "image/jpeg", "inline; filename*=UTF-8''photo.jpg"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.name);
    std::string p = c.name;
    if (const auto sp = p.find(' '); sp != std::string::npos) p.replace(sp, 1, "%20");
    const auto got = remote.get("/api/file?h=" + home_id + "&s=" + ro_id + "&p=/" + p);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.header("Content-Type"), c.type);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_TRUE(got.body == read(ro_dir / c.name));
    EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.header("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(got.header("Content-Disposition"), c.disposition);
  }

  // A new folder in the writable share.
  auto made =
      remote.post("/api/mkdir", dump_compact(Json{{"h", home_id}, {"s", rw_id}, {"dir", "/"}, {"name", "New"}}));
  EXPECT_EQ(made["name"], "New") << made.dump();
  EXPECT_TRUE(fs::is_directory(rw_dir / "New"));
  page = ls(rw_id, "&p=/");
  ASSERT_EQ(page["entries"].size(), 1u) << page.dump();
  EXPECT_EQ(page["entries"][0]["t"], "d");
}

TEST_F(SharesAcrossLan, DownloadAndUploadArriveWhole) {
  const std::string down = queue_download("/big.bin", "big.bin");
  const std::string up_content = random_bytes(kBig / 2, 12);
  const std::string up = queue_upload("notes.bin", up_content);

  const Json d = wait_state(down, "done");
  EXPECT_EQ(d["size"], kBig) << d.dump();
  EXPECT_EQ(d["done"], kBig) << d.dump();
  EXPECT_EQ(d["final"], "big.bin") << d.dump();
  EXPECT_TRUE(read(dl_dir / "big.bin") == big) << "the downloaded bytes differ";
  const Json u = wait_state(up, "done");
  EXPECT_EQ(u["final"], "notes.bin") << u.dump();
  EXPECT_TRUE(read(rw_dir / "notes.bin") == up_content) << "the uploaded bytes differ";

  EXPECT_TRUE(names_in(dl_dir, is_leftover).empty());
  EXPECT_TRUE(names_in(rw_dir, is_leftover).empty());
  EXPECT_TRUE(names_in(remote.data / "tmp", is_spool).empty()) << "the spool file of a finished upload is deleted";
}

// The home dies mid-download and mid-upload; after its restart a retry of each job resumes
// where the bytes on disk end.
TEST_F(SharesAcrossLan, HomeKilledMidTransferResumesOnRetry) {
  // Download.
  const std::string down = queue_download("/big.bin", "big.bin");
  kill_mid_transfer(down, home, home_pid);
  wait_state(down, "failed");
  const std::int64_t have = file_size_or_zero(dl_dir / "big.bin.part");
  ASSERT_GT(have, 0) << "the partial download stays for a resume";
  restart_home(home_pid);

  auto before = lan.counters(0);
  remote.post("/api/transfers/retry", dump_compact(Json{{"id", down}}));
  Json d = wait_state(down, "done");
  auto after = lan.counters(0);
  EXPECT_TRUE(read(dl_dir / "big.bin") == big) << "the resumed download differs";
  EXPECT_LT(after.tx - before.tx, kBig - have / 2) << "the retry sent the whole file again (" << have << " were held)";
  EXPECT_TRUE(names_in(dl_dir, is_leftover).empty()) << testing::PrintToString(names_in(dl_dir, is_leftover));

  // Upload.
  const std::string content = random_bytes(kBig, 13);
  const std::string up = queue_upload("film.bin", content);
  kill_mid_transfer(up, home, home_pid);
  wait_state(up, "failed");
  const auto parts = names_in(rw_dir, is_leftover);
  ASSERT_EQ(parts.size(), 1u) << "the home keeps the partial upload";
  const std::int64_t held = file_size_or_zero(rw_dir / parts[0]);
  ASSERT_GT(held, 0);
  restart_home(home_pid);

  before = lan.counters(0);
  remote.post("/api/transfers/retry", dump_compact(Json{{"id", up}}));
  const Json u = wait_state(up, "done");
  after = lan.counters(0);
  EXPECT_EQ(u["final"], "film.bin") << u.dump();
  EXPECT_TRUE(read(rw_dir / "film.bin") == content) << "the resumed upload differs";
  EXPECT_LT(after.rx - before.rx, kBig - held / 2) << "the retry sent the whole file again (" << held << " were held)";
  EXPECT_TRUE(names_in(rw_dir, is_leftover).empty()) << testing::PrintToString(names_in(rw_dir, is_leftover));
  EXPECT_TRUE(names_in(remote.data / "tmp", is_spool).empty());
}

// The remote dies mid-download and mid-upload; after its restart the same transfers are
// queued again and end whole.
TEST_F(SharesAcrossLan, RemoteKilledMidTransferQueuesAgain) {
  // Download: the stranded ".part" keeps its name reserved, so the new one lands beside it.
  const std::string down = queue_download("/big.bin", "big.bin");
  kill_mid_transfer(down, remote, remote_pid);
  EXPECT_GT(file_size_or_zero(dl_dir / "big.bin.part"), 0);
  restart(remote, remote_pid);
  const Json d = wait_state(queue_download("/big.bin", "big.bin"), "done");
  EXPECT_EQ(d["final"], "big (1).bin") << d.dump();
  EXPECT_TRUE(read(dl_dir / "big (1).bin") == big) << "the new download differs";

  // Upload: the stranded spool file is gone after the restart.
  const std::string content = random_bytes(kBig, 14);
  const std::string up = queue_upload("film.bin", content);
  kill_mid_transfer(up, remote, remote_pid);
  ASSERT_EQ(names_in(remote.data / "tmp", is_spool).size(), 1u);
  restart(remote, remote_pid);
  EXPECT_TRUE(names_of(ls(rw_id, "&p=/")).empty()) << "the home lists no partial upload";
  EXPECT_TRUE(names_in(remote.data / "tmp", is_spool).empty()) << "old spool files are deleted at start";
  const Json u = finish(queue_upload("film.bin", content));
  ASSERT_EQ(u["state"], "done") << u.dump();
  EXPECT_EQ(u["final"], "film.bin") << u.dump();
  EXPECT_TRUE(read(rw_dir / "film.bin") == content) << "the uploaded bytes differ";
  EXPECT_TRUE(names_in(rw_dir, is_leftover).empty()) << testing::PrintToString(names_in(rw_dir, is_leftover));
}

// A home and a remote device that reach each other over QUIC alone.
class SharesOverQuic : public testing::Test {
 protected:
  VethPair lan;
  Instance home{"quic-home"};
  Instance remote{"quic-remote"};
  std::string home_id, share_id;
  fs::path dir;

  void SetUp() override {
    if (lan.error) KB_SKIP_OR_FAIL(*lan.error);
    if (auto failed = lan.drop_tcp()) KB_SKIP_OR_FAIL(*failed);
    // The remote's answers to the browser buffer little in the kernel, so a download whose
    // browser stops reading keeps its data in its QUIC stream, as on a slow browser.
    if (auto failed = lan.sysctl(1, "net.ipv4.tcp_wmem=4096 16384 65536")) KB_SKIP_OR_FAIL(*failed);
    home.netns = lan.ns[0];
    remote.netns = lan.ns[1];
    const PairedPrograms paired = start_paired(home, remote);
    ASSERT_TRUE(paired.failed.empty()) << paired.failed;
    home_id = paired.home_id;
    dir = home.root / "shared";
    fs::create_directories(dir);
    share_id = share_with(home, paired.remote_id, dir, "Films", "r");
  }
};

// Four files opened in the browser whose reader then stops: their streams hold all the
// data they may, on the one connection between the two. Those downloads hold the home's
// four file slots, and a fifth request on the same connection is answered "busy".
TEST_F(SharesOverQuic, StalledDownloadsLeaveRoomForTheBusyAnswer) {
  ASSERT_TRUE(kb::util::write_file(dir / "a.txt", "hello"));
  { std::ofstream huge(dir / "huge.bin"); }
  fs::resize_file(dir / "huge.bin", std::uintmax_t{1} << 30);  // sparse: far more than any window
  const std::string file = "/api/file?h=" + home_id + "&s=" + share_id + "&p=/";
  const std::int64_t sent_before = lan.counters(0).tx;
  std::vector<std::unique_ptr<HeldRequest>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<HeldRequest>(remote.netns, remote.ui_port, file + "huge.bin", remote.token));
    ASSERT_EQ(stalled.back()->status, 200) << "download " << i << ": " << stalled.back()->head;
  }
  // Until each of them holds a whole stream window.
  const auto windows = static_cast<std::int64_t>(4 * kb::p2p::QuicConfig{}.stream_window);
  ASSERT_TRUE(eventually([&] { return lan.counters(0).tx - sent_before >= windows; }))
      << lan.counters(0).tx - sent_before << " bytes sent";
  const auto fifth = remote.get(file + "a.txt");
  EXPECT_EQ(fifth.status, 400) << fifth.body;
  EXPECT_EQ(fifth.json().value("code", ""), "err.s.busy") << fifth.body;
  // Once the stalled downloads are given up, their slots come free and the file comes.
  stalled.clear();
  EXPECT_TRUE(eventually([&] { return remote.get(file + "a.txt").body == "hello"; }));
}

}  // namespace
