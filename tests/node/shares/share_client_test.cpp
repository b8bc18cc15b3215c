// The share client against a real home on loopback, and against homes that answer by
// script.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <future>
#include <thread>

#include <atomic>

#include "internal/node/errors.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/node/shares/share_server.hpp"
#include "internal/node/thumbs/testing/pictures.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/testing/refusing_peer.hpp"
#include "internal/util/async/signal.hpp"
#include "internal/util/async/timeout.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/scripted_home.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::probe;

std::string pattern_text(std::size_t n, int seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

std::string slurp(const fs::path& p) {
  auto got = util::read_file(p);
  return got ? *got : std::string("<missing>");
}

std::string code_of(const Error& e) {
  auto s = as_share_error(e);
  return s ? s->code : "<not a refusal: " + e.message() + ">";
}

// The outcome of a call without its value.
template <class T>
Task<Result<void>> dropped(Task<Result<T>> call) {
  auto r = co_await std::move(call);
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

bool is_cancel(const Error& e) { return e.code() == std::errc::operation_canceled; }

class ShareClientTest : public testing::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    visitor = make("visitor");
    Options o;
    o.free_bytes = [](const fs::path&) { return std::int64_t{1} << 40; };
    o.recv_dir = [this] {
      if (while_starting) while_starting();
      return dir / "recv";
    };
    o.device_name = [] { return "Home"; };
    home = make("home", std::move(o), {visitor->peer_id()});
    folder = dir / "shared";
    fs::create_directories(folder / "sub");
    util::write_file(folder / "pic.jpg", thumbs::testing::jpeg_of(64, 48), 0644);
    big = pattern_text(3 * kCopyChunk + 1234);
    util::write_file(folder / "big.bin", big, 0644);
    ::utimensat(AT_FDCWD, (folder / "big.bin").c_str(),
                std::array<timespec, 2>{timespec{1600000000, 0}, timespec{1600000000, 0}}.data(), 0);
    auto s = home->add_share("docs", folder.native());
    ASSERT_TRUE(s);
    share = s->id;
    auto r = home->add_share("readonly", folder.native());
    ASSERT_TRUE(r);
    ro = r->id;
    auto dev = home->add_device_share("cam", "web", "192.168.1.20");
    ASSERT_TRUE(dev);
    device = dev->id;
    for (const auto& [id, perm] : {std::pair{share, "rw"}, std::pair{ro, "r"}, std::pair{device, "r"}}) {
      ASSERT_TRUE(home->set_grant(visitor->peer_id().to_base58(), id, perm));
    }
    ASSERT_TRUE(home->start_host());
    client.emplace(visitor->share_client());
    down = dir / "down";
    fs::create_directories(down);
  }

  template <class T>
  T run(Task<T> t) {
    return await(std::move(t));
  }
  ShareClient::Addrs at() const { return loopback(*home); }
  // Runs while the home's start looks at its receive folder.
  std::function<void()> while_starting;

  Result<std::int64_t> download(const std::string& path, const fs::path& dest, util::Cancel* c = nullptr,
                                std::vector<std::int64_t>* seen = nullptr, std::function<void()> on_first = nullptr) {
    Progress p = [seen, on_first](std::int64_t n, std::int64_t) {
      if (seen) {
        seen->push_back(n);
        if (seen->size() == 1 && on_first) on_first();
      }
    };
    return run(client->download(c, home->peer_id(), at(), p, share, path, dest));
  }

  std::shared_ptr<Node> visitor, home;
  fs::path folder, down;
  std::string share, ro, device, big;
  std::optional<ShareClient> client;
};

TEST_F(ShareClientTest, InfoSharesListMkdirThumb) {
  auto info = run(client->info(nullptr, home->peer_id(), at()));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "Home");
  EXPECT_EQ(info->role, "host");
  EXPECT_EQ(info->caps, (std::vector<std::string>{"thumbs", "resume", "inbox", "devices"}));
  EXPECT_EQ(info->protocols.size(), 6u);

  auto shares = run(client->remote_shares(nullptr, home->peer_id(), at()));
  ASSERT_TRUE(shares) << shares.error().message();
  EXPECT_EQ(shares->first, probe(*home).shares().rev());
  ASSERT_EQ(shares->second.size(), 3u);
  EXPECT_EQ(shares->second[0].id, share);
  EXPECT_EQ(shares->second[0].perm, "rw");
  EXPECT_EQ(shares->second[2].kind, "device");
  EXPECT_EQ(shares->second[2].ports, (std::vector<std::int64_t>{80}));

  auto page = run(client->ls(nullptr, home->peer_id(), at(), share, "", "", 2, "name", ""));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].n, "sub");
  EXPECT_EQ(page->entries[0].t, "d");
  EXPECT_EQ(page->entries[1].n, "big.bin");
  EXPECT_EQ(page->entries[1].sz, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(page->next, "2");
  EXPECT_EQ(page->total, 3);
  auto found = run(client->ls(nullptr, home->peer_id(), at(), share, "", "", 0, "", "JPG"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->entries.size(), 1u);
  EXPECT_EQ(found->entries[0].n, "pic.jpg");
  EXPECT_TRUE(found->entries[0].th);

  for (const char* want : {"new", "new (1)"}) {
    auto made = run(client->mkdir(nullptr, home->peer_id(), at(), share, "sub", "new"));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, want);
    EXPECT_TRUE(fs::is_directory(folder / "sub" / want));
  }

  auto jpeg = run(client->thumb(nullptr, home->peer_id(), at(), 32, share, "pic.jpg"));
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  const auto [w, h] = thumbs::testing::jpeg_size(*jpeg);
  EXPECT_GT(w, 0);
  EXPECT_EQ(w * 48, h * 64) << "the picture's shape";
}

TEST_F(ShareClientTest, RefusalsAsTheClientReportsThem) {
  auto third = make("stranger");
  ShareClient stranger = third->share_client();
  const auto h = home->peer_id();
  const struct {
    const char* what;
    std::function<Task<Result<void>>()> call;
    const char* code;
  } rows[] = {
      {"unknown share", [&] { return dropped(client->ls(nullptr, h, at(), "s_nope", "", "", 0, "", "")); },
       "forbidden"},
      {"mkdir read-only", [&] { return dropped(client->mkdir(nullptr, h, at(), ro, "", "x")); }, "read_only"},
      {"missing folder", [&] { return dropped(client->ls(nullptr, h, at(), share, "nope", "", 0, "", "")); },
       "not_found"},
      {"outside", [&] { return dropped(client->ls(nullptr, h, at(), share, "../x", "", 0, "", "")); }, "bad_path"},
      {"device share", [&] { return dropped(client->ls(nullptr, h, at(), device, "", "", 0, "", "")); }, "unsupported"},
      {"bad cursor", [&] { return dropped(client->ls(nullptr, h, at(), share, "", "x", 0, "", "")); }, "bad_request"},
      {"get of a folder", [&] { return dropped(client->get_stream(nullptr, h, at(), 0, share, "sub")); }, "not_found"},
      {"offset past the end", [&] { return dropped(client->get_stream(nullptr, h, at(), 1 << 30, share, "big.bin")); },
       "bad_request"},
      {"thumbnail of no picture", [&] { return dropped(client->thumb(nullptr, h, at(), 64, share, "big.bin")); },
       "unsupported"},
      {"unpaired", [&] { return dropped(stranger.info(nullptr, h, at())); }, "not_paired"},
  };
  for (const auto& row : rows) {
    auto r = run(row.call());
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(code_of(r.error()), row.code) << row.what;
  }
}

TEST_F(ShareClientTest, DownloadWholeKeepsTheHomeTime) {
  const auto dest = down / "big.bin";
  std::vector<std::int64_t> seen;
  auto n = download("big.bin", dest, nullptr, &seen);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(slurp(dest), big);
  EXPECT_EQ(seen.back(), static_cast<std::int64_t>(big.size()));
  EXPECT_FALSE(fs::exists(dest.native() + ".part"));
  EXPECT_FALSE(fs::exists(dest.native() + ".part.etag"));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST_F(ShareClientTest, DownloadResumesOrRestartsOnce) {
  struct stat st {};
  ASSERT_EQ(::stat((folder / "big.bin").c_str(), &st), 0);
  const std::string etag = etag_of(st);
  const std::int64_t have = 100000;
  const struct {
    const char* what;
    std::string part;  // the partial file's bytes
    std::optional<std::string> etag;
    std::int64_t first;  // the first progress count
  } rows[] = {
      {"same etag resumes", big.substr(0, have), etag, have + static_cast<std::int64_t>(kCopyChunk)},
      {"changed etag restarts", std::string(have, 'x'), std::string("0-0"), static_cast<std::int64_t>(kCopyChunk)},
      {"missing etag restarts", std::string(have, 'x'), std::nullopt, static_cast<std::int64_t>(kCopyChunk)},
      {"empty etag restarts", std::string(have, 'x'), std::string(), static_cast<std::int64_t>(kCopyChunk)},
      {"refused offset restarts", big + "more", etag, static_cast<std::int64_t>(kCopyChunk)},
  };
  int i = 0;
  for (const auto& row : rows) {
    const auto dest = down / ("r" + std::to_string(i++));
    util::write_file(dest.native() + ".part", row.part, 0644);
    if (row.etag) util::write_file(dest.native() + ".part.etag", *row.etag, 0600);
    std::vector<std::int64_t> seen;
    auto n = download("big.bin", dest, nullptr, &seen);
    ASSERT_TRUE(n) << row.what << ": " << n.error().message();
    EXPECT_EQ(slurp(dest), big) << row.what;
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.front(), row.first) << row.what;
    EXPECT_GT(seen.front(), row.first - static_cast<std::int64_t>(kCopyChunk)) << row.what;
    EXPECT_FALSE(fs::exists(dest.native() + ".part")) << row.what;
  }
}

TEST_F(ShareClientTest, DownloadNeverReplacesAndKeepsTheFilesOnFailure) {
  const auto dest = down / "taken.bin";
  util::write_file(dest, "mine", 0644);
  auto n = download("big.bin", dest);
  EXPECT_FALSE(n);
  EXPECT_EQ(slurp(dest), "mine");
  EXPECT_EQ(slurp(dest.native() + ".part"), big) << "the finished part stays";

  auto missing = download("nope.bin", down / "nope.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(code_of(missing.error()), "not_found");
}

TEST_F(ShareClientTest, CancelStopsADownloadAndLeavesItResumable) {
  const auto dest = down / "big.bin";
  util::Cancel cancel;
  std::vector<std::int64_t> seen;
  std::int64_t count = -1;
  Progress p = [&](std::int64_t n, std::int64_t) {
    seen.push_back(n);
    cancel.cancel();
  };
  auto n = run(client->download(&cancel, home->peer_id(), at(), p, share, "big.bin", dest, &count));
  ASSERT_FALSE(n);
  EXPECT_TRUE(is_cancel(n.error())) << n.error().message();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_LT(count, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(dest.native() + ".part")), count);
  EXPECT_FALSE(slurp(dest.native() + ".part.etag").empty());

  std::vector<std::int64_t> again;
  auto rest = download("big.bin", dest, nullptr, &again);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(slurp(dest), big);
  EXPECT_GT(again.front(), count) << "resumed from the partial file";
}

TEST_F(ShareClientTest, UploadWholeAndResumed) {
  const std::string body = pattern_text(2 * kCopyChunk + 77, 3);
  util::write_file(dir / "up.bin", body, 0644);
  auto open = [&] {
    auto f = FdSource::open(dir / "up.bin");
    EXPECT_TRUE(f);
    return std::move(*f);
  };
  auto f = open();
  auto saved = run(client->upload(nullptr, home->peer_id(), at(), *f, share, "sub", "up.bin", false, nullptr));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, "up.bin");
  EXPECT_EQ(slurp(folder / "sub" / "up.bin"), body);
  ASSERT_TRUE(wait_event("visitor", "[SHARE] uploaded up.bin"));
  EXPECT_EQ(events("visitor").with_text("[SHARE] uploaded up.bin").front().text,
            "[SHARE] uploaded up.bin (" + std::to_string(body.size()) + " bytes) to " + short_id(home->peer_id()) +
                " as up.bin");
  EXPECT_EQ(events("visitor").with_text("[SHARE] uploaded up.bin").front().kind, "send");

  // The home holds the first bytes of an earlier attempt.
  const std::int64_t held = 300000;
  const auto part = fs::canonical(folder / "sub") / part_name_for(visitor->peer_id().to_base58(),
                                                                  fs::canonical(folder / "sub").native(), "up.bin",
                                                                  static_cast<std::int64_t>(body.size()));
  for (const bool resume : {true, false}) {
    util::write_file(part, body.substr(0, held), 0644);
    auto g = open();
    std::vector<std::int64_t> seen;
    Progress p = [&](std::int64_t n, std::int64_t total) {
      EXPECT_EQ(total, static_cast<std::int64_t>(body.size()));
      seen.push_back(n);
    };
    auto again = run(client->upload(nullptr, home->peer_id(), at(), *g, share, "sub", "up.bin", resume, p));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(slurp(folder / "sub" / *again), body);
    ASSERT_FALSE(seen.empty());
    if (resume) {
      EXPECT_EQ(seen.front(), std::min<std::int64_t>(held + kCopyChunk, body.size())) << "resumed at the home's bytes";
    } else {
      EXPECT_EQ(seen.front(), static_cast<std::int64_t>(kCopyChunk)) << "started over";
    }
  }
  auto g = open();
  auto refused = run(client->upload(nullptr, home->peer_id(), at(), *g, ro, "", "up.bin", false, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "read_only");
  ASSERT_TRUE(wait_event("visitor", "[SHARE] upload up.bin to "));
  EXPECT_EQ(events("visitor").with_text("[SHARE] upload up.bin to ").front().kind, "error");
}

TEST_F(ShareClientTest, AnUploadGoesOnWhileItsCallersStrandIsBusy) {
  // The upload's bytes go out on the node's executor: once they are on their way, work
  // that holds the caller's strand does not hold them back.
  const std::string body = pattern_text(16 * kCopyChunk, 5);
  util::write_file(dir / "busy.bin", body, 0644);
  auto f = FdSource::open(dir / "busy.bin");
  ASSERT_TRUE(f);
  auto strand = asio::make_strand(ioc_);
  std::promise<void> all_sent;
  auto all_sent_seen = all_sent.get_future().share();
  bool busy_posted = false, went_on = false;
  Progress p = [&](std::int64_t n, std::int64_t total) {
    if (!std::exchange(busy_posted, true)) {
      // Hang guard: without the executor of its own, the copy waits for the strand.
      asio::post(strand,
                 [&went_on, all_sent_seen] { went_on = all_sent_seen.wait_for(10s) == std::future_status::ready; });
    }
    if (n == total) all_sent.set_value();
  };
  auto saved =
      asio::co_spawn(strand, client->upload(nullptr, home->peer_id(), at(), **f, share, "", "busy.bin", false, p),
                     asio::use_future)
          .get();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(went_on) << "the upload's bytes waited while the caller's strand was busy";
  EXPECT_EQ(slurp(folder / *saved), body);
}

// A home that answers "na" and resets the stream at once, as some libp2p peers do, is an
// old home every time, whichever of the two the client meets first: when the proposal
// goes alone (the home's identify does not list the protocol) and when it rides with the
// first frame (it does).
TEST_F(ShareClientTest, HomeThatRefusesAndResetsIsOldEveryTime) {
  const struct {
    const char* name;
    bool listed;
  } rows[] = {
      {"proposal alone", false},
      {"proposal with the first frame", true},
  };
  constexpr int kRuns = 50;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> listed;
    if (row.listed) listed = {std::string(proto::Share), std::string(proto::Info)};
    auto peer = p2p::testing::RefusingPeer::start(ioc_.get_executor(), listed);
    ASSERT_TRUE(peer) << peer.error().message();
    const p2p::PeerId id = (*peer)->id();
    const ShareClient::Addrs addrs{(*peer)->addr()};
    auto host = *visitor->dial_host();
    ASSERT_TRUE(await(host->connect(id, addrs)));
    // Once identify has told the client what the home speaks, it proposes optimistically.
    ASSERT_TRUE(wait_until([&] { return host->peerstore().supports(id, proto::Share) == row.listed; }));
    int old = 0;
    std::string other;
    for (int i = 0; i < kRuns; ++i) {
      auto ls = run(client->ls(nullptr, id, addrs, share, "", "", 0, "", ""));
      if (!ls && ls.error().is(ErrOldShareHost)) {
        ++old;
      } else {
        other = ls ? "a listing" : ls.error().message();
      }
    }
    EXPECT_EQ(old, kRuns) << "otherwise: " << other;
    EXPECT_GE((*peer)->refused(), static_cast<std::size_t>(kRuns));
    (*peer)->stop();
  }
}

// A visitor that reaches the home while it starts is not let in yet, or served, but never
// told that the home lacks the share protocol.
TEST_F(ShareClientTest, AHomeThatIsStartingNeverSaysItLacksTheProtocol) {
  home->stop_host();
  ASSERT_TRUE(wait_until([&] {
    auto h = probe(*visitor).current_host();
    return !h || h->connectedness(home->peer_id()) != p2p::Connectedness::Connected;
  }));
  std::promise<void> asked;
  std::shared_future<void> asked_done = asked.get_future().share();
  // The start is held at its receive folder until the visitor has asked once.
  while_starting = [asked_done] { (void)asked_done.wait_for(std::chrono::seconds(60)); };
  std::thread starter([&] { EXPECT_TRUE(home->start_host()); });
  auto during = run(client->ls(nullptr, home->peer_id(), at(), share, "", "", 0, "", ""));
  asked.set_value();
  starter.join();
  while_starting = nullptr;
  EXPECT_FALSE(!during && during.error().is(ErrOldShareHost))
      << (during ? std::string("a listing") : during.error().message());
  auto after = run(client->ls(nullptr, home->peer_id(), at(), share, "", "", 0, "", ""));
  EXPECT_TRUE(after) << after.error().message();
}

// A caller that gave up while the home could not be reached hears that it could not be
// reached, not that the call was stopped.
TEST_F(ShareClientTest, AHomeOutOfReachIsNamedSoAfterTheCallerGaveUp) {
  util::Cancel cancel;
  struct GivingUpDialer final : Dialer {
    util::Cancel* cancel = nullptr;
    Task<Result<void>> connect(p2p::Host&, PeerAddrInfo, p2p::StreamOptions) override {
      cancel->cancel();  // the caller's limit runs out during the connect
      co_return fail("connection refused");
    }
  };
  auto dialer = std::make_shared<GivingUpDialer>();
  dialer->cancel = &cancel;
  Options o;
  o.dialer = dialer;
  auto caller = make("caller", o);
  ShareClient c = caller->share_client();
  auto ls = run(c.ls(&cancel, home->peer_id(), at(), share, "", "", 0, "", ""));
  ASSERT_FALSE(ls);
  EXPECT_TRUE(ls.error().is(ErrConnectFailed)) << ls.error().message();
}

// Scripts of the fake home that only these tests use.
using testing::answer_once;
using testing::HomeScript;
using testing::take_upload;

Task<void> body_then_hold(std::shared_ptr<p2p::MuxedStream> s, std::function<Task<void>()> hold) {
  const util::Json head{{"ok", true},  {"size", 1000},   {"mt", 0},    {"etag", "e"},
                        {"offset", 0}, {"length", 1000}, {"mime", "x"}};
  (void)co_await write_frame(*s, head);
  const std::string some(10, 'a');
  (void)co_await s->write(bytes_of(some));
  co_await hold();
}

// Answers the offer, then refuses at once, while the device is still sending.
Task<void> refuse_midway(std::shared_ptr<p2p::MuxedStream> s, std::function<Task<void>()> hold) {
  const util::Json ready{{"ok", true}, {"ready", true}, {"have", 0}};
  (void)co_await write_frame(*s, ready);
  const util::Json refusal{{"ok", false}, {"err", "no_space"}};
  (void)co_await write_frame(*s, refusal);
  (void)co_await testing::read_to_end(*s);
  co_await hold();
}

// ---- against a scripted home ----

// A home whose share protocol runs the test's script instead of the real handler.
class ScriptedHome : public ShareClientTest {
 protected:
  using Script = HomeScript;

  void script(Script fn) { ASSERT_TRUE(testing::script_share(*home, std::move(fn))); }
  void TearDown() override {
    release.set();
    ShareClientTest::TearDown();
  }
  Task<void> hold_open() { return release.hold(); }

  testing::ScriptRelease release;
};

TEST_F(ScriptedHome, RefusalsAndBadAnswers) {
  const struct {
    const char* what;
    util::Json answer;
    std::string code;  // of the ShareError, or empty: the error text
    std::string text;
  } rows[] = {
      {"rate limited", util::Json{{"ok", false}, {"err", "rate_limited"}, {"msg", "rate limited"}}, "rate_limited",
       "rate_limited: rate limited"},
      {"io error", util::Json{{"ok", false}, {"err", "io_error"}}, "io_error", "io_error"},
      {"no ok", util::Json{{"err", "busy"}}, "busy", "busy"},
      {"empty object", util::Json::object(), "", ""},
      {"not an object", util::Json::array(), "", "cannot decode listing from array"},
      {"wrong type", util::Json{{"ok", true}, {"total", "many"}}, "", "total: not an integer"},
  };
  for (const auto& row : rows) {
    const util::Json answer = row.answer;
    script([answer](std::shared_ptr<p2p::MuxedStream> s, util::Json) { return answer_once(s, answer); });
    auto r = run(client->ls(nullptr, home->peer_id(), at(), share, "", "", 0, "", ""));
    ASSERT_FALSE(r) << row.what;
    if (auto refusal = as_share_error(r.error())) {
      EXPECT_EQ(refusal->code, row.code) << row.what;
    } else {
      EXPECT_EQ(row.code, "") << row.what << ": " << r.error().message();
    }
    if (!row.text.empty()) {
      EXPECT_EQ(r.error().message(), row.text) << row.what;
    }
  }
}

TEST_F(ScriptedHome, ThumbnailSizes) {
  const std::array<std::int64_t, 3> sizes{0, 65537, -1};
  for (const std::int64_t size : sizes) {
    const util::Json answer{{"ok", true}, {"size", size}};
    script([answer](std::shared_ptr<p2p::MuxedStream> s, util::Json) { return answer_once(s, answer); });
    auto r = run(client->thumb(nullptr, home->peer_id(), at(), 64, share, "a.jpg"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad thumbnail size " + std::to_string(size));
  }
}

TEST_F(ScriptedHome, ShortDownloadIsIncompleteAndKeepsItsFiles) {
  script([](std::shared_ptr<p2p::MuxedStream> s, util::Json req) -> Task<void> {
    const std::int64_t off = req.value("offset", 0);
    const util::Json head{{"ok", true},    {"size", 100},         {"mt", 0},    {"etag", "e1"},
                          {"offset", off}, {"length", 100 - off}, {"mime", "x"}};
    (void)co_await write_frame(*s, head);
    const std::string some(40, 'a');
    (void)co_await s->write(bytes_of(some));
    co_await s->close();
  });
  const auto dest = down / "short.bin";
  std::int64_t count = 0;
  auto r = run(client->download(nullptr, home->peer_id(), at(), nullptr, share, "x", dest, &count));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "incomplete: 40 of 100 bytes");
  EXPECT_EQ(count, 40);
  EXPECT_EQ(fs::file_size(dest.native() + ".part"), 40u);
  EXPECT_EQ(slurp(dest.native() + ".part.etag"), "e1");
  // The next attempt asks from the partial size.
  auto again = run(client->download(nullptr, home->peer_id(), at(), nullptr, share, "x", dest, &count));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "incomplete: 80 of 100 bytes");
}

TEST_F(ScriptedHome, CancelResetsABlockedDownload) {
  script([this](std::shared_ptr<p2p::MuxedStream> s, util::Json) {
    return body_then_hold(s, [this] { return hold_open(); });
  });
  util::Cancel cancel;
  std::atomic<std::int64_t> got{0};
  Progress p = [&](std::int64_t n, std::int64_t) {
    got = n;
    waiter_.notify();
  };
  const auto dest = down / "held.bin";
  auto fut =
      asio::co_spawn(ioc_, client->download(&cancel, home->peer_id(), at(), p, share, "x", dest), asio::use_future);
  ASSERT_TRUE(wait_until([&] { return got.load() == 10; }));
  cancel.cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancel(r.error())) << r.error().message();
  EXPECT_EQ(fs::file_size(dest.native() + ".part"), 10u);
}

TEST_F(ScriptedHome, UploadAnswers) {
  const std::string body = pattern_text(1000);
  util::write_file(dir / "u.bin", body, 0644);
  const struct {
    const char* what;
    std::int64_t have;
    std::optional<util::Json> final_answer;  // none: the home never answers
    std::string want;                        // the error text
  } rows[] = {
      {"resume offset above the size", 1001, util::Json{{"ok", true}, {"final_name", "u.bin"}},
       "bad resume offset 1001"},
      {"negative resume offset", -1, util::Json{{"ok", true}, {"final_name", "u.bin"}}, "bad resume offset -1"},
      {"refused after the bytes", 0, util::Json{{"ok", false}, {"err", "incomplete"}, {"msg", "3 of 1000 bytes"}},
       "incomplete: 3 of 1000 bytes"},
      {"io error at the end", 0, util::Json{{"ok", false}, {"err", "io_error"}}, "io_error"},
      {"no answer", 0, std::nullopt, "no reply from host"},
  };
  ShareClient quick = visitor->share_client(ShareClientTimes{.upload_answer = 200ms, .send_fail_grace = 200ms});
  for (const auto& row : rows) {
    const std::int64_t have = row.have;
    const auto final_answer = row.final_answer;
    script([this, have, final_answer](std::shared_ptr<p2p::MuxedStream> s, util::Json) {
      return take_upload(s, have, final_answer, [this] { return hold_open(); });
    });
    auto f = FdSource::open(dir / "u.bin");
    ASSERT_TRUE(f);
    auto r = run(quick.upload(nullptr, home->peer_id(), at(), **f, share, "", "u.bin", true, nullptr));
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().message(), row.want) << row.what;
  }
  EXPECT_TRUE(events("visitor")
                  .with_text("[SHARE] upload u.bin to " + short_id(home->peer_id()) + ": no reply from host")
                  .size() == 1);
}

TEST_F(ScriptedHome, RefusalWhileSendingWinsOverTheSendError) {
  script([this](std::shared_ptr<p2p::MuxedStream> s, util::Json) {
    return refuse_midway(s, [this] { return hold_open(); });
  });
  const auto local = dir / "shrinks.bin";
  util::write_file(local, pattern_text(2 * kCopyChunk), 0644);
  auto f = FdSource::open(local);
  ASSERT_TRUE(f);
  // The local file shrinks after the first chunk, so sending fails midway.
  Progress p = [&](std::int64_t, std::int64_t) { fs::resize_file(local, kCopyChunk); };
  auto r = run(client->upload(nullptr, home->peer_id(), at(), **f, share, "", "x.bin", false, p));
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "no_space") << r.error().message();

  // Without a refusal the send error stands.
  script([](std::shared_ptr<p2p::MuxedStream> s, util::Json) {
    return take_upload(s, 0, std::nullopt, [] { return util::sleep_for(Clock::duration::zero()); });
  });
  util::write_file(local, pattern_text(2 * kCopyChunk), 0644);
  auto g = FdSource::open(local);
  ASSERT_TRUE(g);
  ShareClient quick = visitor->share_client(ShareClientTimes{.send_fail_grace = 100ms});
  auto plain = run(quick.upload(nullptr, home->peer_id(), at(), **g, share, "", "x.bin", false, p));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "read local file: unexpected EOF");
}

TEST_F(ScriptedHome, OldHomeWithoutTheProtocols) {
  auto host = probe(*home).current_host();
  ASSERT_TRUE(host);
  host->remove_stream_handler(std::string(proto::Share));
  host->remove_stream_handler(std::string(proto::Info));
  auto ls = run(client->ls(nullptr, home->peer_id(), at(), share, "", "", 0, "", ""));
  ASSERT_FALSE(ls);
  EXPECT_TRUE(ls.error().is(ErrOldShareHost)) << ls.error().message();
  auto info = run(client->info(nullptr, home->peer_id(), at()));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(ErrOldShareHost)) << info.error().message();
  EXPECT_TRUE(client->conn_info(home->peer_id().to_base58()).path == "lan");
  EXPECT_EQ(client->conn_info("not a peer"), ConnPath{});
}

}  // namespace
}  // namespace kb::node
