// The share and info protocols between two nodes on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/node/protocols.hpp"
#include "internal/node/shares/paths.hpp"
#include "internal/node/shares/share_server.hpp"
#include "internal/node/testing/drop_dac.hpp"
#include "internal/node/thumbs/testing/pictures.hpp"
#include "internal/node/transfer/disk.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/tiny_fs.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using testing::probe;

struct Answer {
  util::Json head;      // the first frame
  std::string rest;     // raw bytes after it ("get", "thumb")
  util::Json tail;      // the second frame ("put")
  bool broken = false;  // the stream failed after the first frame
};

class ShareProto : public testing::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    visitor = make("visitor");
    other = make("other");
    Options o;
    o.free_bytes = [this](const fs::path& p) { return disk_free ? node::free_bytes(p) : free_bytes.load(); };
    o.max_file_size = [this] { return max_upload.load(); };
    o.recv_dir = [this] { return dir / "recv"; };
    o.device_name = [] { return "My\tHome"; };
    o.steady_now = [this] { return Clock::time_point{} + std::chrono::seconds(clock_s.load()); };
    home = make("home", std::move(o), {visitor->peer_id(), other->peer_id()});
    folder = dir / "shared";
    fs::create_directories(folder / "sub");
    util::write_file(folder / "a.jpg", "not a picture", 0644);
    util::write_file(folder / "data.bin", "0123456789", 0644);
    auto s = home->add_share("docs", folder.native());
    ASSERT_TRUE(s);
    share = s->id;
    auto dev = home->add_device_share("cam", "web", "192.168.1.20");
    ASSERT_TRUE(dev);
    device = dev->id;
    auto off = home->add_share("off", folder.native());
    ASSERT_TRUE(off);
    disabled = off->id;
    ASSERT_TRUE(probe(*home).shares().update(disabled, false, [](Share& x) -> Result<void> {
      x.enabled = false;
      return {};
    }));
    auto started = home->start_host();
    ASSERT_TRUE(started) << started.error().message();
  }

  void grant(const std::string& id, const std::string& perm, Node* to = nullptr) {
    ASSERT_TRUE(home->set_grant((to ? *to : *visitor).peer_id().to_base58(), id, perm));
  }

  // One exchange of `from` (by default the visitor): the request frame (or raw bytes),
  // then `body` after the first answer (with a half-close), reading what comes.
  Answer call(const util::Json& req, std::optional<std::string> body = std::nullopt,
              std::string_view protocol = proto::Share, std::optional<std::string> raw = std::nullopt,
              Node* from = nullptr) {
    return await([&]() -> Task<Answer> {
      Answer a;
      auto opened = co_await (from ? *from : *visitor).open(home->peer_id(), loopback(*home), std::string(protocol));
      EXPECT_TRUE(opened) << opened.error().message();
      if (!opened) co_return a;
      auto s = *opened;
      if (raw) {
        (void)co_await s->write(bytes_of(*raw));
      } else {
        EXPECT_TRUE(co_await write_frame(*s, req));
      }
      BufReader r(*s);
      auto head = co_await read_frame(r);
      EXPECT_TRUE(head) << head.error().message();
      if (!head) co_return a;
      a.head = *head;
      if (body) {
        (void)co_await s->write(bytes_of(*body));
        (void)co_await s->close_write();
        auto tail = co_await read_frame(r);
        if (tail) a.tail = *tail;
      } else {
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
          auto n = co_await r.read_some(buf);
          if (!n) {
            a.broken = !n.error().is(p2p::ErrEof);
            break;
          }
          a.rest.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      }
      co_await s->close();
      co_return a;
    }());
  }

  // A share stream of the visitor left open after the first answer frame, so that the home's
  // side of the operation goes on running.
  struct Held {
    std::shared_ptr<p2p::MuxedStream> s;
    util::Json head;
  };
  Held hold(const util::Json& req) {
    return await([&]() -> Task<Held> {
      Held h;
      auto s = co_await visitor->open(home->peer_id(), loopback(*home), std::string(proto::Share));
      EXPECT_TRUE(s) << s.error().message();
      if (!s) co_return h;
      h.s = *s;
      EXPECT_TRUE(co_await write_frame(*h.s, req));
      BufReader r(*h.s, 1);  // reads nothing beyond the frame
      auto head = co_await read_frame(r);
      EXPECT_TRUE(head) << head.error().message();
      if (head) h.head = *head;
      co_return h;
    }());
  }
  // Sends the rest of a held upload, half-closes and gives the final answer frame.
  util::Json finish(Held& h, const std::string& body) {
    return await([&]() -> Task<util::Json> {
      (void)co_await h.s->write(bytes_of(body));
      (void)co_await h.s->close_write();
      BufReader r(*h.s);
      auto tail = co_await read_frame(r);
      co_await h.s->close();
      co_return tail ? *tail : util::Json();
    }());
  }

  // The home's I/O threads and workers lose the capabilities that let root read anything,
  // so that files meet it by their modes; false when a thread kept them.
  bool drop_dac_everywhere() { return on_home_threads(testing::DropDac::drop_on); }
  // The same threads move to the mount namespace of `fs`.
  bool join_everywhere(const util::testing::TinyFs& fs) {
    return on_home_threads([&](std::size_t n, const Post& post) { return fs.join_on(n, post); });
  }
  using Post = std::function<void(std::function<void()>)>;
  // `each`(thread count, post) for the worker pool, then for the I/O threads.
  bool on_home_threads(const std::function<bool(std::size_t, const Post&)>& each) {
    return each(workers_.size(), [this](std::function<void()> f) { workers_.post(std::move(f)); }) &&
           each(threads_->size(), [this](std::function<void()> f) { asio::post(ioc_, std::move(f)); });
  }

  std::shared_ptr<Node> visitor, other, home;
  fs::path folder;
  std::string share, device, disabled;
  std::atomic<std::int64_t> free_bytes{std::int64_t{1} << 40};
  std::atomic<bool> disk_free{false};  // the home asks its volumes instead of free_bytes
  std::atomic<std::int64_t> max_upload{1000};
  std::atomic<int> clock_s{1000};  // the home's rate-limit clock, in seconds; moves only when a test moves it
};

std::string dump(const util::Json& j) { return util::dump_compact(j); }

TEST_F(ShareProto, InfoAnswersInKeyOrder) {
  auto a = call({{"op", "info"}}, std::nullopt, proto::Info);
  EXPECT_EQ(dump(a.head),
            util::sprintf(R"({"ok":true,"name":"My Home","role":"host","app":"0.4.0","protocols":["pair/0.3.0",)"
                          R"("msg/0.2.0","file/0.2.0","info/0.4.0","share/0.4.0","tunnel/0.5.0"],"caps":["thumbs",)"
                          R"("resume","inbox","devices"],"rev":%d,"max_upload":1000,"free_bytes":%d})",
                          probe(*home).shares().rev(), free_bytes.load()));
  EXPECT_EQ(dump(call({{"op", "Info"}}, std::nullopt, proto::Info).head),
            R"({"ok":false,"err":"bad_request","msg":"expected {\"op\":\"info\"}"})");
}

TEST_F(ShareProto, SharesListsGrantedEnabledOnes) {
  auto none = call({{"op", "shares"}});
  EXPECT_EQ(dump(none.head), util::sprintf(R"({"ok":true,"rev":%d,"shares":[]})", probe(*home).shares().rev()));
  grant(share, "rw");
  grant(device, "r");
  grant(disabled, "r");
  auto a = call({{"op", "shares"}});
  ASSERT_EQ(a.head["shares"].size(), 2u) << dump(a.head);
  EXPECT_EQ(a.head["rev"], probe(*home).shares().rev());
  EXPECT_EQ(
      dump(a.head["shares"][1]),
      util::sprintf(R"({"id":"%s","name":"cam","kind":"device","subtype":"web","perm":"r","ports":[80],"web":80})",
                    device));
  EXPECT_EQ(a.head["shares"][0]["perm"], "rw");
  // The folder's counts come once its walk has ended.
  ASSERT_TRUE(wait_until([&] { return home->share_stats(*probe(*home).shares().get(share)).known; }));
  auto b = call({{"op", "shares"}});
  EXPECT_EQ(b.head["shares"][0]["items"], 2);
  EXPECT_EQ(b.head["shares"][0]["bytes"], 23);
}

// Every refusal code of the share protocol for one op, share and grant.
TEST_F(ShareProto, RefusalTable) {
  grant(device, "r");
  grant(disabled, "rw");
  util::write_file(folder / "sub" / "f.txt", "x", 0644);
  const std::string other = "s_unknown";
  const struct {
    const char* name;
    const char* grant;  // on the folder share
    util::Json req;
    const char* answer;
  } rows[] = {
      {"no permission", "", {{"op", "ls"}, {"share", "SHARE"}}, R"({"ok":false,"err":"forbidden"})"},
      {"unknown share", "r", {{"op", "ls"}, {"share", other}}, R"({"ok":false,"err":"forbidden"})"},
      {"disabled share", "r", {{"op", "ls"}, {"share", "DISABLED"}}, R"({"ok":false,"err":"forbidden"})"},
      {"device share", "r", {{"op", "ls"}, {"share", "DEVICE"}}, R"({"ok":false,"err":"unsupported"})"},
      {"unknown op on a device share",
       "r",
       {{"op", "frob"}, {"share", "DEVICE"}},
       R"({"ok":false,"err":"unsupported"})"},
      {"unknown op",
       "r",
       {{"op", "frob"}, {"share", "SHARE"}},
       R"({"ok":false,"err":"unsupported","msg":"unknown op"})"},
      {"unknown op without right", "", {{"op", "frob"}, {"share", "SHARE"}}, R"({"ok":false,"err":"forbidden"})"},
      {"put read-only", "r", {{"op", "put"}, {"share", "SHARE"}, {"name", "x"}}, R"({"ok":false,"err":"read_only"})"},
      {"mkdir read-only",
       "r",
       {{"op", "mkdir"}, {"share", "SHARE"}, {"name", "x"}},
       R"({"ok":false,"err":"read_only"})"},
      {"ctl without a driver",
       "r",
       {{"op", "ctl"}, {"share", "DEVICE"}},
       R"({"ok":false,"err":"unsupported","msg":"no control"})"},
      {"bad path", "r", {{"op", "ls"}, {"share", "SHARE"}, {"path", "../x"}}, R"({"ok":false,"err":"bad_path"})"},
      {"missing folder",
       "r",
       {{"op", "ls"}, {"share", "SHARE"}, {"path", "nope"}},
       R"({"ok":false,"err":"not_found"})"},
      {"ls of a file",
       "r",
       {{"op", "ls"}, {"share", "SHARE"}, {"path", "data.bin"}},
       R"({"ok":false,"err":"not_found"})"},
      {"get of a folder",
       "r",
       {{"op", "get"}, {"share", "SHARE"}, {"path", "sub"}},
       R"({"ok":false,"err":"not_found"})"},
      {"partial upload",
       "r",
       {{"op", "get"}, {"share", "SHARE"}, {"path", ".incoming-1.part"}},
       R"({"ok":false,"err":"not_found"})"},
      {"put into a file",
       "rw",
       {{"op", "put"}, {"share", "SHARE"}, {"dir", "data.bin"}, {"name", "x"}},
       R"({"ok":false,"err":"not_found"})"},
      {"bad cursor",
       "r",
       {{"op", "ls"}, {"share", "SHARE"}, {"cursor", "-1"}},
       R"({"ok":false,"err":"bad_request","msg":"bad cursor"})"},
      {"cursor not a number",
       "r",
       {{"op", "ls"}, {"share", "SHARE"}, {"cursor", "x"}},
       R"({"ok":false,"err":"bad_request","msg":"bad cursor"})"},
      {"bad offset",
       "r",
       {{"op", "get"}, {"share", "SHARE"}, {"path", "data.bin"}, {"offset", 11}},
       R"({"ok":false,"err":"bad_request","msg":"bad offset"})"},
      {"negative offset",
       "r",
       {{"op", "get"}, {"share", "SHARE"}, {"path", "data.bin"}, {"offset", -1}},
       R"({"ok":false,"err":"bad_request","msg":"bad offset"})"},
      {"bad size",
       "rw",
       {{"op", "put"}, {"share", "SHARE"}, {"name", "x"}, {"size", -1}},
       R"({"ok":false,"err":"bad_request","msg":"bad size"})"},
      {"too large",
       "rw",
       {{"op", "put"}, {"share", "SHARE"}, {"name", "x"}, {"size", 1001}},
       R"({"ok":false,"err":"too_large","msg":"1000"})"},
      {"wrong type",
       "r",
       {{"op", "ls"}, {"share", "SHARE"}, {"limit", "x"}},
       R"({"ok":false,"err":"bad_request","msg":"bad frame"})"},
      {"mkdir in a file",
       "rw",
       {{"op", "mkdir"}, {"share", "SHARE"}, {"dir", "data.bin"}, {"name", "x"}},
       R"({"ok":false,"err":"io_error"})"},
      {"thumb of text",
       "r",
       {{"op", "thumb"}, {"share", "SHARE"}, {"path", "a.jpg"}},
       R"({"ok":false,"err":"unsupported"})"},
      {"thumb of no picture",
       "r",
       {{"op", "thumb"}, {"share", "SHARE"}, {"path", "data.bin"}},
       R"({"ok":false,"err":"unsupported"})"},
      {"thumb of a folder",
       "r",
       {{"op", "thumb"}, {"share", "SHARE"}, {"path", "sub"}},
       R"({"ok":false,"err":"not_found"})"},
  };
  const std::string peer = visitor->peer_id().to_base58();
  auto level = [](std::string_view perm) { return perm == "rw" ? 2 : perm == "r" ? 1 : 0; };
  std::string_view last = "";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(home->set_grant(peer, share, row.grant));
    // A lowered right closes the visitor's connections; the next row must not open its stream
    // on one whose close is still on its way.
    if (level(row.grant) < level(last)) {
      ASSERT_TRUE(wait_until([&] {
        return (*home->dial_host())->connections(visitor->peer_id()).empty() &&
               (*visitor->dial_host())->connections(home->peer_id()).empty();
      }));
    }
    last = row.grant;
    util::Json req = row.req;
    const auto id = req["share"].get<std::string>();
    req["share"] = id == "SHARE" ? share : id == "DEVICE" ? device : id == "DISABLED" ? disabled : id;
    EXPECT_EQ(dump(call(req).head), row.answer);
  }
  // An unreadable frame.
  EXPECT_EQ(dump(call({}, std::nullopt, proto::Share, std::string("\x03{x}", 4)).head),
            R"({"ok":false,"err":"bad_request","msg":"bad frame"})");
  const auto refused = events("home").with_text("[SHARE] " + short_id(peer) + " ");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].text, "[SHARE] " + short_id(peer) + " ls on " + share + " refused: forbidden");
  EXPECT_EQ(refused[0].kind, "warn");
}

TEST_F(ShareProto, ListingPagesSearchAndCounts) {
  grant(share, "r");
  fs::create_directories(folder / "many");
  for (int i = 0; i < 1000; ++i) util::write_file(folder / "many" / util::sprintf("f%04d.txt", i), "x", 0644);
  util::write_file(folder / "many" / ".incoming-0011223344556677.part", "x", 0644);
  fs::create_symlink("f0001.txt", folder / "many" / "link");
  ::mkfifo((folder / "many" / "fifo").c_str(), 0644);
  auto page = call({{"op", "ls"}, {"share", share}, {"path", "many"}});
  EXPECT_EQ(page.head["entries"].size(), 200u);
  EXPECT_EQ(page.head["next"], "200");
  EXPECT_EQ(page.head["total"], 1000);
  EXPECT_EQ(dump(page.head["entries"][0]), R"({"n":"f0000.txt","t":"f","sz":1,"mt":)" +
                                               std::to_string(page.head["entries"][0]["mt"].get<std::int64_t>()) +
                                               R"(,"mime":"text/plain"})");
  auto end = call({{"op", "ls"}, {"share", share}, {"path", "many"}, {"cursor", "1000"}});
  EXPECT_EQ(end.head["entries"].size(), 0u);
  EXPECT_EQ(end.head["next"], "");

  auto root = call({{"op", "ls"}, {"share", share}});
  ASSERT_EQ(root.head["total"], 4) << dump(root.head);
  EXPECT_EQ(root.head["entries"][0]["n"], "many");
  EXPECT_EQ(root.head["entries"][0]["cnt"], 1003);
  EXPECT_EQ(root.head["entries"][1]["n"], "sub");
  EXPECT_EQ(root.head["entries"][1]["cnt"], 0);
  EXPECT_EQ(root.head["entries"][2]["th"], true);

  auto found = call({{"op", "ls"}, {"share", share}, {"q", " JPG "}});
  ASSERT_EQ(found.head["total"], 1);
  EXPECT_EQ(found.head["entries"][0]["n"], "a.jpg");
  // A name that is not UTF-8 goes out readable.
  util::write_file(folder / "sub" / "bad\xff.txt", "", 0644);
  auto bad = call({{"op", "ls"}, {"share", share}, {"path", "sub"}});
  EXPECT_EQ(bad.head["entries"][0]["n"], "bad\xEF\xBF\xBD.txt");
}

TEST_F(ShareProto, TwentyThousandNamesCountAndPage) {
  grant(share, "r");
  const fs::path many = folder / "many";
  fs::create_directories(many);
  for (int i = 0; i < 20000; ++i) {
    const int fd = ::open((many / util::sprintf("n%05d", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  auto root = call({{"op", "ls"}, {"share", share}});
  ASSERT_EQ(root.head["entries"][0]["n"], "many") << dump(root.head);
  EXPECT_EQ(root.head["entries"][0]["cnt"], 10000);
  // Pages of at most 500 (asked for more), each following on from the one before; the
  // last one ends the listing.
  const struct {
    const char* cursor;
    std::int64_t limit;
    int first, count;
    const char* next;
  } pages[] = {{"", 1000, 0, 500, "500"}, {"500", 1000, 500, 500, "1000"}, {"19900", 0, 19900, 100, ""}};
  for (const auto& row : pages) {
    auto page = call({{"op", "ls"}, {"share", share}, {"path", "many"}, {"limit", row.limit}, {"cursor", row.cursor}});
    EXPECT_EQ(page.head["total"], 20000) << row.cursor;
    EXPECT_EQ(page.head["next"], row.next) << row.cursor;
    ASSERT_EQ(page.head["entries"].size(), static_cast<std::size_t>(row.count)) << row.cursor;
    for (int i = 0; i < row.count; ++i) ASSERT_EQ(page.head["entries"][i]["n"], util::sprintf("n%05d", row.first + i));
  }
}

TEST_F(ShareProto, FolderThatCannotBeReadIsIoError) {
  grant(share, "r");
  const fs::path locked = folder / "locked";
  fs::create_directories(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  struct Unlock {
    const fs::path& p;
    ~Unlock() { ::chmod(p.c_str(), 0755); }  // so that the fixture can remove it
  } unlock{locked};
  // Paths are opened on the I/O threads, folders read on the worker pool: there root,
  // too, meets the mode.
  if (!drop_dac_everywhere()) KB_SKIP_OR_FAIL("cannot drop the capabilities that read any folder");
  const auto shut = await(workers_.run([locked] { return testing::DropDac::unreadable(locked); }));
  if (!shut || !*shut) KB_SKIP_OR_FAIL("a folder of mode 0 can still be read here");
  EXPECT_EQ(dump(call({{"op", "ls"}, {"share", share}, {"path", "locked"}}).head), R"({"ok":false,"err":"io_error"})");
  // Its parent lists it, without the count it could not take.
  auto root = call({{"op", "ls"}, {"share", share}});
  ASSERT_EQ(root.head["entries"][0]["n"], "locked") << dump(root.head);
  EXPECT_EQ(dump(root.head["entries"][0]),
            R"({"n":"locked","t":"d","mt":)" + std::to_string(root.head["entries"][0]["mt"].get<std::int64_t>()) + "}");
  EXPECT_EQ(root.head["entries"][1]["cnt"], 0);
}

TEST_F(ShareProto, FileThatCannotBeOpenedIsNotFound) {
  grant(share, "rw");
  const fs::path locked = folder / "locked.jpg";
  util::write_file(locked, "not a picture", 0644);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  if (!drop_dac_everywhere()) KB_SKIP_OR_FAIL("cannot drop the capabilities that read any file");
  const auto shut = await(workers_.run([locked] { return testing::DropDac::unreadable(locked); }));
  if (!shut || !*shut) KB_SKIP_OR_FAIL("a file of mode 0 can still be read here");
  const struct {
    const char* name;
    util::Json req;
    const char* answer;
  } rows[] = {
      {"get", {{"op", "get"}, {"path", "locked.jpg"}}, R"({"ok":false,"err":"not_found"})"},
      {"get of a range",
       {{"op", "get"}, {"path", "locked.jpg"}, {"offset", 2}, {"length", 1}},
       R"({"ok":false,"err":"not_found"})"},
      {"ls of it", {{"op", "ls"}, {"path", "locked.jpg"}}, R"({"ok":false,"err":"not_found"})"},
      {"thumb", {{"op", "thumb"}, {"path", "locked.jpg"}}, R"({"ok":false,"err":"unsupported"})"},
      {"put into it",
       {{"op", "put"}, {"dir", "locked.jpg"}, {"name", "x"}, {"size", 1}},
       R"({"ok":false,"err":"not_found"})"},
      {"mkdir in it", {{"op", "mkdir"}, {"dir", "locked.jpg"}, {"name", "x"}}, R"({"ok":false,"err":"io_error"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    util::Json req = row.req;
    req["share"] = share;
    EXPECT_EQ(dump(call(req).head), row.answer);
  }
  EXPECT_EQ(probe(*home).file_slots().used(), 0u);
  // The folder still lists it.
  auto root = call({{"op", "ls"}, {"share", share}, {"q", "locked"}});
  ASSERT_EQ(root.head["entries"].size(), 1u) << dump(root.head);
  EXPECT_EQ(root.head["entries"][0]["sz"], 13);
}

TEST_F(ShareProto, ThumbnailOfAPicture) {
  grant(share, "r");
  ASSERT_TRUE(util::write_file(folder / "pic.jpg", thumbs::testing::jpeg_of(640, 480), 0644));
  const struct {
    std::int64_t max;
    std::pair<int, int> size;
  } rows[] = {{0, {256, 192}}, {1000, {512, 384}}, {10, {64, 48}}, {-5, {256, 192}}};
  for (const auto& row : rows) {
    auto a = call({{"op", "thumb"}, {"share", share}, {"path", "pic.jpg"}, {"max", row.max}});
    ASSERT_EQ(a.head["ok"], true) << dump(a.head);
    EXPECT_EQ(dump(a.head), util::sprintf(R"({"ok":true,"size":%d,"mime":"image/jpeg"})", a.rest.size()));
    EXPECT_TRUE(a.rest.starts_with("\xFF\xD8\xFF")) << row.max;
    EXPECT_EQ(thumbs::testing::jpeg_size(a.rest), row.size) << row.max;
    EXPECT_FALSE(a.broken);
  }
  // The bound 256 was made once and is answered from the cache the same.
  EXPECT_EQ(call({{"op", "thumb"}, {"share", share}, {"path", "pic.jpg"}}).rest,
            call({{"op", "thumb"}, {"share", share}, {"path", "pic.jpg"}, {"max", 256}}).rest);
}

TEST_F(ShareProto, Ranges) {
  grant(share, "r");
  const struct {
    std::int64_t offset;
    std::optional<std::int64_t> length;
    const char* bytes;
  } rows[] = {
      {0, std::nullopt, "0123456789"}, {3, 4, "3456"}, {8, 100, "89"}, {10, std::nullopt, ""}, {2, -1, "23456789"}};
  for (const auto& row : rows) {
    util::Json req{{"op", "get"}, {"share", share}, {"path", "data.bin"}, {"offset", row.offset}};
    req["length"] = row.length ? util::Json(*row.length) : util::Json(nullptr);
    auto a = call(req);
    EXPECT_EQ(a.rest, row.bytes);
    EXPECT_EQ(a.head["length"], std::string_view(row.bytes).size());
    EXPECT_EQ(a.head["offset"], row.offset);
    EXPECT_EQ(a.head["size"], 10);
    EXPECT_EQ(a.head["mime"], "application/octet-stream");
    struct stat st {};
    ::stat((folder / "data.bin").c_str(), &st);
    EXPECT_EQ(a.head["etag"], etag_of(st));
  }
}

TEST_F(ShareProto, FifthDownloadIsBusyAndResetGivesSlotBack) {
  grant(share, "r");
  util::write_file(folder / "big.bin", std::string(32 << 20, 'b'), 0644);
  std::vector<Held> paused;
  const util::Json req{{"op", "get"}, {"share", share}, {"path", "big.bin"}};
  for (int i = 0; i < 4; ++i) {
    paused.push_back(hold(req));
    EXPECT_EQ(paused.back().head["ok"], true);
  }
  EXPECT_EQ(probe(*home).file_slots().used(), 4u);
  EXPECT_EQ(dump(call(req).head), R"({"ok":false,"err":"busy"})");
  paused[0].s->reset();
  ASSERT_TRUE(wait_until([&] { return probe(*home).file_slots().used() == 3; }));
  auto ok = call({{"op", "get"}, {"share", share}, {"path", "data.bin"}});
  EXPECT_EQ(ok.rest, "0123456789");
  for (auto& p : paused) p.s->reset();
  ASSERT_TRUE(wait_until([&] { return probe(*home).file_slots().used() == 0; }));
}

TEST_F(ShareProto, UploadsResumeAndNeverReplace) {
  grant(share, "rw");
  util::write_file(folder / "sub" / "a.txt", "old", 0644);
  util::Json req{{"op", "put"}, {"share", share}, {"dir", "sub"}, {"name", "a.txt"}, {"size", 10}};
  auto cut = call(req, std::string("0123"));
  EXPECT_EQ(dump(cut.head), R"({"ok":true,"ready":true,"have":0})");
  EXPECT_EQ(dump(cut.tail), R"({"ok":false,"err":"incomplete","msg":"4 of 10 bytes"})");
  req["offset"] = 1;
  auto resumed = call(req, std::string("456789"));
  EXPECT_EQ(resumed.head["have"], 4);
  EXPECT_EQ(dump(resumed.tail), R"({"ok":true,"final_name":"a (1).txt","bytes":10})");
  EXPECT_EQ(*util::read_file(folder / "sub" / "a (1).txt"), "0123456789");
  EXPECT_EQ(*util::read_file(folder / "sub" / "a.txt"), "old");
  // The event may come a moment after the answer.
  ASSERT_TRUE(wait_until([&] { return !events("home").with_key("ev.put").empty(); }));
  const auto put = events("home").with_key("ev.put");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].text, "[SHARE] " + short_id(visitor->peer_id()) + " uploaded a (1).txt into " + share +
                             "sub/a (1).txt (10 bytes)");
  EXPECT_EQ(put[0].vars.at("bytes"), "10");

  // A leftover partial file and an offset of 0: the upload starts over; three bytes of
  // ten are too few.
  ASSERT_TRUE(call(req, std::string("abcd")).tail["err"] == "incomplete");
  req["offset"] = 0;
  auto again = call(req, std::string("abc"));
  EXPECT_EQ(again.head["have"], 0);
  EXPECT_EQ(dump(again.tail), R"({"ok":false,"err":"incomplete","msg":"3 of 10 bytes"})");

  // Folders: an existing name gets " (1)", forbidden characters are cleaned.
  EXPECT_EQ(dump(call({{"op", "mkdir"}, {"share", share}, {"name", "sub"}}).head),
            R"j({"ok":true,"final_name":"sub (1)"})j");
  EXPECT_EQ(call({{"op", "mkdir"}, {"share", share}, {"name", "a:b"}}).head["ok"], true);
}

TEST_F(ShareProto, NoSpaceAndOneWriterPerPartialFile) {
  grant(share, "rw");
  const util::Json req{{"op", "put"}, {"share", share}, {"name", "x.bin"}, {"size", 10}};
  free_bytes = 100;
  EXPECT_EQ(dump(call(req).head), R"({"ok":false,"err":"no_space"})");
  free_bytes = -1;  // unknown: no check
  // The first upload holds its partial file while the second one asks.
  auto first = hold(req);
  EXPECT_EQ(first.head["ready"], true);
  await([&]() -> Task<void> { (void)co_await first.s->write(bytes_of("01")); }());
  EXPECT_EQ(dump(call(req).head), R"({"ok":false,"err":"busy"})");
  first.s->reset();
  ASSERT_TRUE(wait_until([&] { return probe(*home).file_slots().used() == 0; }));
  auto done = call(req, std::string("0123456789"));
  EXPECT_EQ(dump(done.tail), R"({"ok":true,"final_name":"x.bin","bytes":10})");
}

// Four uploads ask at once on a small volume: together they leave the reserve free. The
// volume is a real tmpfs, which takes memory only for what is written.
TEST_F(ShareProto, UploadsTogetherLeaveTheReserve) {
  constexpr std::int64_t kMiB = 1 << 20;
  // Room for two and a half uploads of 1 MiB above the reserve.
  util::testing::TinyFs tiny(static_cast<std::size_t>(kDefaultReserveBytes + 5 * kMiB / 2) / 1024);
  if (!tiny.ok()) KB_SKIP_OR_FAIL(tiny.error());
  if (!join_everywhere(tiny)) KB_SKIP_OR_FAIL("cannot move the home's threads into the mount namespace of a tmpfs");
  const fs::path in = tiny.path() / "in";
  fs::create_directories(in);
  auto small = home->add_share("small", in.native());
  ASSERT_TRUE(small);
  grant(small->id, "rw");
  disk_free = true;
  max_upload = 8 * kMiB;
  const auto free_now = [&] { return node::free_bytes(in); };

  // None of them has sent a byte when the last one asks.
  std::vector<Held> ups;
  for (int i = 0; i < 4; ++i) {
    ups.push_back(hold({{"op", "put"}, {"share", small->id}, {"name", util::sprintf("f%d.bin", i)}, {"size", kMiB}}));
  }
  int ready = 0;
  for (auto& u : ups) {
    if (u.head.value("ready", false)) {
      ++ready;
      EXPECT_EQ(finish(u, std::string(kMiB, 'x'))["ok"], true);
    } else {
      EXPECT_EQ(dump(u.head), R"({"ok":false,"err":"no_space"})");
      u.s->reset();
    }
  }
  EXPECT_EQ(ready, 2);
  EXPECT_GE(free_now(), kDefaultReserveBytes);

  // A broken upload keeps its partial file for the resume, which is let in for the rest
  // alone; nothing of the earlier ones is still promised.
  util::Json req{{"op", "put"}, {"share", small->id}, {"name", "g.bin"}, {"size", kMiB / 4}};
  EXPECT_EQ(call(req, std::string(kMiB / 8, 'y')).tail["err"], "incomplete");
  std::vector<std::uintmax_t> parts;
  for (const auto& e : fs::directory_iterator(in)) {
    if (is_part_name(e.path().filename().native())) parts.push_back(e.file_size());
  }
  EXPECT_EQ(parts, std::vector<std::uintmax_t>{kMiB / 8});
  req["offset"] = 1;
  auto resumed = call(req, std::string(kMiB / 8, 'z'));
  EXPECT_EQ(resumed.head["have"], kMiB / 8);
  EXPECT_EQ(resumed.tail["final_name"], "g.bin");
  EXPECT_GE(free_now(), kDefaultReserveBytes);
  struct stat st {};
  ASSERT_EQ(::stat(in.c_str(), &st), 0);
  EXPECT_EQ(probe(*home).disk_reserve().pending(st.st_dev), 0);
}

// A file sent on the file protocol counts against the same reserve as a running upload.
TEST_F(ShareProto, ReceivedFileAndUploadShareTheReserve) {
  grant(share, "rw");
  free_bytes = kDefaultReserveBytes + 15;  // room for one file of 10 bytes
  auto up = hold({{"op", "put"}, {"share", share}, {"name", "x.bin"}, {"size", 10}});
  ASSERT_EQ(up.head["ready"], true);
  util::write_file(dir / "ten.bin", "0123456789", 0644);
  FdSource src(::open((dir / "ten.bin").c_str(), O_RDONLY | O_CLOEXEC));
  auto sent = await(visitor->send_file(home->peer_id(), loopback(*home), 10, "ten.bin", src));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("not enough free space on host"), std::string::npos) << sent.error().message();
  EXPECT_EQ(finish(up, "0123456789")["final_name"], "x.bin");
}

// One device may use every file slot alone, but holding two it gets no third while
// another device waits for one, and the other device's download goes through.
TEST_F(ShareProto, OneDeviceLeavesFileSlotsToAnother) {
  grant(share, "r");
  grant(share, "r", other.get());
  util::write_file(folder / "big.bin", std::string(32 << 20, 'b'), 0644);
  const util::Json big{{"op", "get"}, {"share", share}, {"path", "big.bin"}};
  const util::Json small{{"op", "get"}, {"share", share}, {"path", "data.bin"}};
  std::vector<Held> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(hold(big));
    ASSERT_EQ(unread.back().head["ok"], true) << i;
  }
  const auto busy = R"({"ok":false,"err":"busy"})";
  EXPECT_EQ(dump(call(small, std::nullopt, proto::Share, std::nullopt, other.get()).head), busy);

  unread[0].s->reset();
  unread[1].s->reset();
  ASSERT_TRUE(wait_until([&] { return probe(*home).file_slots().used() == 2; }));
  EXPECT_EQ(dump(call(small).head), busy) << "a third slot while the other device waits";
  auto got = call(small, std::nullopt, proto::Share, std::nullopt, other.get());
  EXPECT_EQ(got.rest, "0123456789");
  EXPECT_FALSE(got.broken);
  for (auto& u : unread) u.s->reset();
  ASSERT_TRUE(wait_until([&] { return probe(*home).file_slots().used() == 0; }));
}

TEST_F(ShareProto, RateLimitOnThe1201stStream) {
  // Both protocols count against one limit of 1200 streams a minute: 1198 earlier
  // hits, then one stream of each.
  const auto id = visitor->peer_id().to_base58();
  for (int i = 0; i < 1198; ++i) probe(*home).share_lim().fail(id);
  EXPECT_EQ(call({{"op", "info"}}, std::nullopt, proto::Info).head["ok"], true);
  EXPECT_EQ(call({{"op", "shares"}}).head["ok"], true);
  const auto limited = R"({"ok":false,"err":"rate_limited","msg":"rate limited"})";
  EXPECT_EQ(dump(call({{"op", "shares"}}).head), limited);
  EXPECT_EQ(dump(call({{"op", "info"}}, std::nullopt, proto::Info).head), limited);
  clock_s += 60;  // a hit exactly one window old still counts
  EXPECT_EQ(dump(call({{"op", "info"}}, std::nullopt, proto::Info).head), limited);
  clock_s += 1;
  EXPECT_EQ(call({{"op", "info"}}, std::nullopt, proto::Info).head["ok"], true);
}

}  // namespace
}  // namespace kb::node
