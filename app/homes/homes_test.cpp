#include "app/homes/homes.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/node/errors.hpp"
#include "internal/settings/settings.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

using util::Json;
using namespace std::chrono_literals;

constexpr char kHomeA[] = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
constexpr char kHomeB[] = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

TEST(UrlPathEscape, Table) {
  const struct {
    std::string in, want;
  } rows[] = {
      {"", ""},
      {"plain-Name_1.2~x", "plain-Name_1.2~x"},
      {"Übersicht 1.pdf", "%C3%9Cbersicht%201.pdf"},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},             // separators and the escape sign itself
      {"'\"+;=&", "%27%22%2B%3B%3D%26"},              // what would end a header value or a query
      {std::string("\x7f\xff\x01", 3), "%7F%FF%01"},  // upper-case hex, every byte alone
  };
  for (const auto& r : rows) EXPECT_EQ(url_path_escape(r.in), r.want) << r.in;
}

TEST(ThumbCacheTest, KeepsFirstBytesAndDropsOldestInsertedFirst) {
  const std::string mib8(8 << 20, 'x');
  ThumbCache c;
  for (int i = 0; i < 4; ++i) c.put("k" + std::to_string(i), mib8);
  EXPECT_EQ(c.total(), kThumbCacheBytes) << "exactly 32 MiB stays";
  // Using the oldest does not keep it: the order is that of insertion.
  ASSERT_TRUE(c.get("k0"));
  c.put("k1", "other");
  EXPECT_EQ(c.get("k1")->size(), mib8.size()) << "a key present keeps its first bytes";
  c.put("k4", "tiny");
  EXPECT_FALSE(c.get("k0")) << "the oldest inserted went first";
  EXPECT_TRUE(c.get("k1"));
  EXPECT_EQ(c.get("k4"), "tiny");
  EXPECT_EQ(c.total(), 3 * mib8.size() + 4);
  c.put("big", std::string(kThumbCacheBytes + 1, 'y'));
  EXPECT_EQ(c.total(), 0u) << "what alone exceeds the limit does not stay either";
  EXPECT_FALSE(c.get("k4"));
}

TEST(HomeStatusJson, KeysInOrderAndLeftOutWhenEmpty) {
  HomeStatus bare;
  bare.id = kHomeA;
  EXPECT_EQ(util::dump_compact(to_json(bare)),
            std::string(R"({"id":")") + kHomeA +
                R"(","online":false,"checked":0,"checking":false,"old":false,"notPaired":false,"rev":0,"shares":[]})");
  HomeStatus full = bare;
  full.online = true;
  full.checked = 5;
  full.app = "1.2";
  full.host_name = "Den";
  full.via = "lan";
  full.rtt = 3;
  full.ipv6 = true;
  full.rev = 9;
  full.max_upload = 100;
  full.err = "err.s.io_error";
  node::ShareInfo s;
  s.id = "s1";
  s.name = "Docs";
  s.kind = "folder";
  s.perm = "rw";
  s.items = 2;
  s.bytes = 10;
  full.shares.push_back(s);
  std::vector<std::string> keys;
  const Json j = to_json(full);
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "online", "checked", "checking", "app", "hostName", "old",
                                            "notPaired", "via", "rtt", "ipv6", "rev", "shares", "maxUpload", "err"}));
  EXPECT_EQ(util::dump_compact(to_json(full)["shares"][0]),
            R"({"id":"s1","name":"Docs","kind":"folder","perm":"rw","items":2,"bytes":10})");
}

// A home whose answers the test sets, counting what was asked.
struct FakeHome {
  std::vector<std::string> saved{kHomeA, kHomeB};
  Result<node::HostInfo> info = node::HostInfo{};
  Result<std::vector<node::ShareInfo>> shares = std::vector<node::ShareInfo>{};
  bool known = true;  // target finds the home
  node::ConnPath path{"direct", 12, true};
  int infos = 0, share_asks = 0;
  std::vector<std::pair<std::string, std::int64_t>> seen;
  std::atomic<std::int64_t> now_ms{1'700'000'000'000};

  HomeOps ops() {
    HomeOps o;
    o.home_ids = [this] { return saved; };
    o.target = [this](const std::string& id) -> Result<node::PeerAddrs> {
      if (!known) return fail("err.nohost");
      return node::PeerAddrs{*p2p::PeerId::parse(id), {}};
    };
    o.info = [this](util::Cancel*, node::PeerAddrs) -> Task<Result<node::HostInfo>> {
      ++infos;
      co_return info;
    };
    o.shares = [this](util::Cancel*, node::PeerAddrs) -> Task<Result<std::vector<node::ShareInfo>>> {
      ++share_asks;
      co_return shares;
    };
    o.conn_info = [this](const std::string&) { return path; };
    o.seen = [this](const std::string& id, std::int64_t at) { seen.emplace_back(id, at); };
    return o;
  }
  WallClock clock() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  }
};

struct HomesTest : testing::Test {
  asio::io_context io;
  FakeHome fake;
  std::shared_ptr<Homes> homes = Homes::make(io.get_executor(), fake.ops(), fake.clock());

  // Runs the checks that were started until they end.
  void settle() {
    io.restart();
    io.run();
  }
  HomeStatus check(const std::string& id) {
    asio::co_spawn(io, homes->check(id), asio::detached);
    settle();
    return *homes->record(id);
  }
  static node::HostInfo info_rev(std::int64_t rev) {
    node::HostInfo i;
    i.name = "Den";
    i.app = "2.0";
    i.rev = rev;
    i.max_upload = 4096;
    return i;
  }
  static std::vector<node::ShareInfo> one_share(const std::string& id) {
    node::ShareInfo s;
    s.id = id;
    s.name = id;
    s.kind = "folder";
    s.perm = "r";
    return {s};
  }
};

TEST_F(HomesTest, UnknownHomesListInSettingsOrderOfflineAndUnchecked) {
  const auto got = homes->snapshot();
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(
        util::dump_compact(to_json(got[i])),
        R"({"id":")" + fake.saved[i] +
            R"(","online":false,"checked":0,"checking":false,"old":false,"notPaired":false,"rev":0,"shares":[]})");
  }
  EXPECT_TRUE(homes->record(kHomeB)) << "the fresh records are stored";
}

TEST_F(HomesTest, CheckOutcomes) {
  const struct {
    const char* name;
    bool known;
    Result<node::HostInfo> info;
    Result<std::vector<node::ShareInfo>> shares;
    bool online, old, not_paired;
    std::string err;
    std::size_t shares_kept;
  } rows[] = {
      {"no such home", false, info_rev(1), one_share("x"), false, false, false, "", 0},
      {"no share protocol", true, fail(node::ErrOldShareHost), one_share("x"), true, true, false, "", 0},
      {"not paired", true, fail(node::ShareError{"not_paired", ""}.to_error()), one_share("x"), true, false, true, "",
       0},
      {"refused otherwise", true, fail(node::ShareError{"rate_limited", ""}.to_error()), one_share("x"), false, false,
       false, "err.s.rate_limited", 0},
      {"unreachable", true, fail(node::ErrConnectFailed), one_share("x"), false, false, false, "err.connect", 0},
      {"answered", true, info_rev(3), one_share("s1"), true, false, false, "", 1},
      {"shares failed", true, info_rev(4), fail(Error("broken")), true, false, false, "err.s.io_error", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.known = r.known;
    fake.info = r.info;
    fake.shares = r.shares;
    fake.seen.clear();
    fake.now_ms += 1000;
    const auto got = check(kHomeA);
    EXPECT_EQ(got.online, r.online);
    EXPECT_EQ(got.old, r.old);
    EXPECT_EQ(got.not_paired, r.not_paired);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.shares.size(), r.shares_kept);
    EXPECT_FALSE(got.checking);
    EXPECT_EQ(got.checked, fake.now_ms.load());
    EXPECT_EQ(got.via, r.online ? "direct" : "");
    EXPECT_EQ(got.rtt, r.online ? 12 : 0);
    EXPECT_EQ(got.ipv6, r.online);
    if (r.online && !r.old && !r.not_paired) {
      EXPECT_EQ(got.host_name, "Den");
      EXPECT_EQ(got.app, "2.0");
      EXPECT_EQ(got.max_upload, 4096);
    } else {
      EXPECT_EQ(got.host_name, "");
    }
    // Only an answered check counts as seen, at the end of the check.
    if (r.online) {
      ASSERT_EQ(fake.seen.size(), 1u);
      EXPECT_EQ(fake.seen[0], std::make_pair(std::string(kHomeA), fake.now_ms.load()));
    } else {
      EXPECT_TRUE(fake.seen.empty());
    }
  }
}

TEST_F(HomesTest, SharesAskedAgainOnlyOnNewRevOrAfter120s) {
  fake.info = info_rev(7);
  fake.shares = one_share("s1");
  check(kHomeA);
  EXPECT_EQ(fake.share_asks, 1);
  fake.shares = one_share("s2");
  fake.now_ms += 30'000;
  EXPECT_EQ(check(kHomeA).shares[0].id, "s1") << "same rev 30 s later: the shares are kept";
  fake.now_ms += 120'000;
  EXPECT_EQ(fake.share_asks, 1);
  EXPECT_EQ(check(kHomeA).shares[0].id, "s1") << "exactly 120 s after the last check still counts";
  EXPECT_EQ(fake.share_asks, 1);
  fake.now_ms += 120'001;
  EXPECT_EQ(check(kHomeA).shares[0].id, "s2") << "more than 120 s: asked again";
  EXPECT_EQ(fake.share_asks, 2);
  fake.info = info_rev(8);
  fake.shares = one_share("s3");
  fake.now_ms += 1000;
  EXPECT_EQ(check(kHomeA).shares[0].id, "s3") << "a new rev is asked at once";
  EXPECT_EQ(fake.share_asks, 3);

  // A shares failure keeps the copied list, with its code.
  fake.shares = fail(node::ErrConnectFailed);
  fake.now_ms += 200'000;
  auto failed = check(kHomeA);
  EXPECT_EQ(failed.err, "err.connect");
  ASSERT_EQ(failed.shares.size(), 1u);
  EXPECT_EQ(failed.shares[0].id, "s3");
}

TEST_F(HomesTest, NoSharesReusedAfterOfflineOrOld) {
  fake.info = info_rev(7);
  fake.shares = one_share("s1");
  check(kHomeA);
  fake.info = fail(node::ErrOldShareHost);
  fake.now_ms += 1000;
  EXPECT_TRUE(check(kHomeA).shares.empty()) << "an old home shows no shares";
  fake.info = info_rev(7);  // updated, with the same rev
  fake.now_ms += 1000;
  check(kHomeA);
  EXPECT_EQ(fake.share_asks, 2) << "after old the shares are asked again";
  fake.info = fail(node::ErrConnectFailed);
  fake.now_ms += 1000;
  EXPECT_TRUE(check(kHomeA).shares.empty()) << "a failed check keeps no shares";
  fake.info = info_rev(7);
  fake.now_ms += 1000;
  check(kHomeA);
  EXPECT_EQ(fake.share_asks, 3) << "after offline the shares are asked again";
}

TEST_F(HomesTest, RefreshSkipsFreshAndRunningChecks) {
  fake.info = info_rev(1);
  homes->refresh(false);
  EXPECT_TRUE(homes->record(kHomeA)->checking);
  EXPECT_TRUE(homes->record(kHomeB)->checking);
  homes->refresh(false);
  homes->refresh(true);
  settle();
  EXPECT_EQ(fake.infos, 2) << "a home being checked is not checked twice, even by force";

  fake.now_ms += 30'000;
  homes->refresh(false);
  settle();
  EXPECT_EQ(fake.infos, 2) << "checks at most 30 s old are fresh";
  fake.now_ms += 1;
  homes->refresh(false);
  settle();
  EXPECT_EQ(fake.infos, 4);
  homes->refresh(true);
  settle();
  EXPECT_EQ(fake.infos, 6) << "force checks fresh homes";
}

TEST_F(HomesTest, OneHomeRefreshRunsEvenWhileChecking) {
  homes->refresh(false);
  homes->refresh_one(kHomeA);
  settle();
  EXPECT_EQ(fake.infos, 3) << "a second check of A although one was running";

  const std::string stranger = "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK";
  fake.known = false;
  homes->refresh_one(stranger);
  settle();
  const auto rec = homes->record(stranger);
  ASSERT_TRUE(rec) << "the unknown id got a record";
  EXPECT_FALSE(rec->online);
  EXPECT_NE(rec->checked, 0);
  for (const auto& h : homes->snapshot()) EXPECT_NE(h.id, stranger) << "which the homes list never shows";
}

TEST(LastSeen, WrittenOnlyWhenMoreThanAMinuteOld) {
  winutil::test_support::TempDir dir;
  auto st = settings::open(dir.path() / "settings.json");
  settings::PairedHost h;
  h.id = kHomeA;
  h.last_seen = 1'000'000;
  ASSERT_TRUE(st->update([&](settings::Settings& s) { s.hosts.push_back(h); }));
  const struct {
    std::int64_t now, want;
  } rows[] = {
      {1'060'000, 1'000'000},  // exactly 60,000 ms: unchanged
      {1'060'001, 1'060'001},
      {1'100'000, 1'060'001},
      {1'120'002, 1'120'002},
  };
  for (const auto& r : rows) {
    update_last_seen(*st, kHomeA, r.now);
    EXPECT_EQ(st->get().hosts[0].last_seen, r.want) << r.now;
    EXPECT_EQ(settings::open(dir.path() / "settings.json")->get().hosts[0].last_seen, r.want) << "saved";
  }
  update_last_seen(*st, kHomeB, 9'000'000);
  EXPECT_EQ(st->get().hosts.size(), 1u) << "an unknown home is not added";
}

}  // namespace
}  // namespace kb::app
