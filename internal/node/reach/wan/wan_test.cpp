// The relay list, the rendezvous key, the address helpers of the reachability state, and
// the announcement schedule under a hand-driven clock.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/node/reach/wan/state.hpp"
#include "internal/node/testing/manual_clock.hpp"
#include "internal/node/testing/temp_dir.hpp"
#include "internal/node/testing/test_support.hpp"
#include "internal/p2p/testing/values.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/tiny_fs.hpp"

namespace kb::node {
namespace {

using namespace std::chrono_literals;
using p2p::testing::ma;
using testing::ManualClock;

std::string new_id() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()).to_base58(); }

TEST(RelayList, ParsesGroupsAndRefuses) {
  const auto a = new_id(), b = new_id();
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // id -> addresses
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {" ,\t,\r\n, ", {}, ""},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + a + ",\n/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + a + " /ip6/::1/tcp/9/p2p/" + b,
       {{a, {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/udp/4001/quic-v1"}}, {b, {"/ip6/::1/tcp/9"}}},
       ""},
      {"/p2p/" + a, {{a, {}}}, ""},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + a + "/p2p-circuit",
       {},
       "relay address must end with /p2p/RELAY_ID: invalid p2p multiaddr"},
      {"/ip4/1.2.3.4/tcp/4001", {}, "relay address must end with /p2p/RELAY_ID: invalid p2p multiaddr"},
      {"/ip4/1.2.3.4/tpc/4001/p2p/" + a, {}, "invalid multiaddress \"/ip4/1.2.3.4/tpc/4001/p2p/" + a + "\": "},
  };
  for (const auto& c : cases) {
    auto r = parse_addr_info_list(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.error.size() - 1);
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_EQ(r->size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].id.to_base58(), c.want[i].first);
      std::vector<std::string> got;
      for (const auto& x : (*r)[i].addrs) got.push_back(x.to_string());
      EXPECT_EQ(got, c.want[i].second) << c.text;
    }
  }
}

TEST(RelayList, SetRelaysKeepsTheListOnErrorAndTheEnvironmentWins) {
  const auto a = new_id();
  WanShared shared;
  ASSERT_TRUE(shared.set_relays("/ip4/1.2.3.4/tcp/4001/p2p/" + a));
  EXPECT_FALSE(shared.set_relays("/ip4/1.2.3.4/tcp/4001"));
  ASSERT_EQ(shared.relays().size(), 1u);
  EXPECT_EQ(shared.relays()[0].id.to_base58(), a);
  ASSERT_TRUE(shared.set_relays(" , "));
  EXPECT_TRUE(shared.relays().empty());

  ::unsetenv("FERNHOLD_RELAYS");
  EXPECT_EQ(WanSwitches::from_env().relay_list_text("from settings"), "from settings");
  ::setenv("FERNHOLD_RELAYS", "  \t ", 1);
  EXPECT_EQ(WanSwitches::from_env().relay_list_text("from settings"), "from settings");
  ::setenv("FERNHOLD_RELAYS", " /p2p/x \n", 1);
  EXPECT_EQ(WanSwitches::from_env().relay_list_text("from settings"), "/p2p/x");
  ::unsetenv("FERNHOLD_RELAYS");
}

TEST(Rendezvous, KeyOfAPeerId) {
  // CIDv1, raw, SHA-256 of "fernhold/host/v1/" + the id, as any implementation computes it.
  const auto id = *p2p::PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_EQ(rendezvous_cid(id).to_string(), "bafkreigzjknw5uq7gahg2kwfcwwnc55qjpopm6hzxmjelrehg4matvicaa");
  const auto other = *p2p::PeerId::parse(new_id());
  EXPECT_EQ(rendezvous_cid(other), rendezvous_cid(other));
  EXPECT_NE(rendezvous_cid(other), rendezvous_cid(id));
}

TEST(WanAddrs, GroupByRelayAndStrayMappings) {
  const auto r1 = new_id(), r2 = new_id();
  const auto groups = group_by_relay({ma("/ip4/1.2.3.4/tcp/1/p2p/" + r1 + "/p2p-circuit"),
                                      ma("/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + r1 + "/p2p-circuit"),
                                      ma("/ip4/5.6.7.8/tcp/2/p2p/" + r2 + "/p2p-circuit"), ma("/ip4/9.9.9.9/tcp/3")});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.at(r1).size(), 2u);

  const std::vector<p2p::Multiaddr> seen{ma("/ip4/203.0.113.5/tcp/4001"),
                                         ma("/ip4/203.0.113.5/tcp/61000"),
                                         ma("/ip4/203.0.113.5/udp/4001/quic-v1"),
                                         ma("/ip4/203.0.113.5/udp/61001/quic-v1"),
                                         ma("/ip4/203.0.113.5/tcp/9/p2p/" + r1 + "/p2p-circuit"),
                                         ma("/ip4/192.168.1.2/tcp/61000")};
  WanShared shared;
  EXPECT_EQ(shared.filter_stray_mappings(seen), seen);
  shared.set_stable_addrs({ma("/ip4/203.0.113.5/tcp/4001"), ma("/ip4/203.0.113.5/udp/4001/quic-v1")});
  const std::vector<p2p::Multiaddr> kept{seen[0], seen[2], seen[4], seen[5]};
  EXPECT_EQ(shared.filter_stray_mappings(seen), kept);
}

struct Schedule {
  explicit Schedule(asio::io_context& ioc)
      : clock(ioc.get_executor()), done(ioc.get_executor(), true), marks(ioc.get_executor(), false) {}
  // Starts the loop; each attempt is recorded at its time and succeeds when `succeed`.
  void start(asio::io_context& ioc) {
    asio::co_spawn(ioc,
                   announce_schedule(
                       clock, done, marks, AnnounceTimes{},
                       [this]() -> Task<void> {
                         attempts.push_back(clock.elapsed().count());
                         if (succeed) last = clock.now();
                         co_return;
                       },
                       [this] { return last; }),
                   [this](std::exception_ptr) { ended = true; });
  }
  ManualClock clock;
  Wake done, marks;
  std::vector<long> attempts;
  bool succeed = true;
  bool ended = false;
  std::chrono::system_clock::time_point last{};
};

TEST(AnnounceSchedule, FirstAfterThreeSecondsThenPeriodAndThrottledChanges) {
  asio::io_context ioc;
  Schedule s(ioc);
  s.start(ioc);
  testing::run(ioc, [&]() -> Task<void> {
    co_await s.clock.advance(3s);
    EXPECT_EQ(s.attempts, (std::vector<long>{3}));
    co_await s.clock.advance(10s);  // 13: 10 s after the success
    s.marks.set();
    co_await s.clock.advance(15s);  // 28: ignored, nothing pending
    EXPECT_EQ(s.attempts.size(), 1u);
    s.marks.set();  // 25 s after the success
    co_await s.clock.advance(10s);
    EXPECT_EQ(s.attempts, (std::vector<long>{3, 36}));
    co_await s.clock.advance(64s);  // 102
    s.marks.set();
    co_await s.clock.advance(3s);  // 105: a second change while the first settles
    s.marks.set();
    co_await s.clock.advance(20s);
    EXPECT_EQ(s.attempts, (std::vector<long>{3, 36, 110}));
    co_await s.clock.advance(1803s - s.clock.elapsed());
    EXPECT_EQ(s.attempts, (std::vector<long>{3, 36, 110, 1803}));
    s.done.set();
  });
  EXPECT_TRUE(s.ended);
}

TEST(AnnounceSchedule, EveryChangeCountsBeforeTheFirstSuccess) {
  asio::io_context ioc;
  Schedule s(ioc);
  s.succeed = false;
  s.start(ioc);
  testing::run(ioc, [&]() -> Task<void> {
    co_await s.clock.advance(5s);
    s.marks.set();
    co_await s.clock.advance(9s);  // 14
    s.marks.set();
    co_await s.clock.advance(9s);  // 23
    EXPECT_EQ(s.attempts, (std::vector<long>{3, 13, 22}));
    s.done.set();
  });
  EXPECT_TRUE(s.ended);
}

}  // namespace
}  // namespace kb::node

namespace kb::node {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(StableMapping, CandidatePorts) {
  EXPECT_EQ(candidate_ports(4001, 4001), (std::vector<int>{4001}));
  EXPECT_EQ(candidate_ports(0, 4001), (std::vector<int>{4001}));
  EXPECT_EQ(candidate_ports(61000, 4001), (std::vector<int>{61000, 4001}));
}

TEST(DirectPath, EpisodesAndUpgrades) {
  std::map<std::string, bool> table;
  using Changes = std::vector<std::pair<std::string, bool>>;
  // a direct from the start, b relayed first.
  EXPECT_EQ(direct_path_check(table, {{"a", true}, {"b", false}}), (Changes{{"b", false}}));
  EXPECT_EQ(direct_path_check(table, {{"a", true}, {"b", false}}), Changes{});
  EXPECT_EQ(direct_path_check(table, {{"a", true}, {"b", true}}), (Changes{{"b", true}}));
  // a loses its direct connection but keeps the relayed one: a new episode.
  EXPECT_EQ(direct_path_check(table, {{"a", false}, {"b", true}}), (Changes{{"a", false}}));
  // b leaves and comes back relayed: unseen again, so a new episode.
  EXPECT_EQ(direct_path_check(table, {{"a", false}}), Changes{});
  EXPECT_EQ(direct_path_check(table, {{"a", false}, {"b", false}}), (Changes{{"b", false}}));

  EXPECT_EQ(success_rate(0, 0), "");
  EXPECT_EQ(success_rate(2, 3), "66%");
  EXPECT_EQ(success_rate(0, 1), "0%");
}

// A gateway that answers from a script, one answer per call.
class FakeMapper final : public StableMapper {
 public:
  Task<Result<StableMapping>> upnp_map_stable(int listen_port, int internal_port, int preferred_port) override {
    upnp_calls.push_back({listen_port, internal_port, preferred_port});
    co_return next(upnp);
  }
  Task<Result<StableMapping>> natpmp_map_stable(int internal_port, int preferred_port) override {
    natpmp_calls.push_back({internal_port, preferred_port});
    co_return next(natpmp);
  }
  std::vector<Result<StableMapping>> upnp, natpmp;
  std::vector<std::vector<int>> upnp_calls, natpmp_calls;

 private:
  static Result<StableMapping> next(std::vector<Result<StableMapping>>& script) {
    if (script.empty()) return fail(std::string(kNoGateway));
    auto r = script.front();
    script.erase(script.begin());
    return r;
  }
};

// The router's own mapper: once closed, an attempt fails at once and nothing is handed to
// the worker pool.
TEST(GatewayMapper, AfterCloseAttemptsFailAtOnce) {
  asio::io_context ioc;
  util::WorkerPool workers(1);
  auto mapper = gateway_mapper(workers);
  mapper->close();
  workers.shutdown();  // were it handed over, the answer would be ErrWorkersStopped
  std::vector<Result<StableMapping>> got;
  testing::run(ioc, [&]() -> Task<void> {
    got.push_back(co_await mapper->upnp_map_stable(4001, 4001, 0));
    got.push_back(co_await mapper->natpmp_map_stable(4001, 0));
  });
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "port mapping stopped");
  }
}

class StableMappingKeeper : public testing::TempDir {
 protected:
  // A home's state on the hand-driven clock, logging nothing.
  static std::shared_ptr<WanState> quiet_home(asio::io_context& ioc, std::shared_ptr<ManualClock> clock) {
    WanConfig cfg;
    cfg.is_host = true;
    cfg.clock = std::move(clock);
    cfg.logf = [](std::string) {};
    return WanState::make(ioc.get_executor(), cfg);
  }
};

TEST_F(StableMappingKeeper, RetriesRenewsAndRemembersThePort) {
  asio::io_context ioc;
  auto clock = std::make_shared<ManualClock>(ioc.get_executor());
  std::vector<std::string> lines;
  WanConfig cfg;
  cfg.is_host = true;
  cfg.clock = clock;
  cfg.logf = [&](std::string line) { lines.push_back(std::move(line)); };
  auto wan = WanState::make(ioc.get_executor(), cfg);
  ASSERT_TRUE(util::write_file(dir / "wan_portmap.json", R"({"externalPort":61000,"externalIP":"198.51.100.1"})"));
  auto mapper = std::make_shared<FakeMapper>();
  const Result<StableMapping> refused = fail("gateway says no");
  mapper->upnp = {refused, refused, StableMapping{61000, "203.0.113.7"}, StableMapping{61000, "203.0.113.8"}};
  mapper->natpmp = {refused, StableMapping{61000, "203.0.113.7"}};

  wan->keep_stable_mapping(dir, 4001, mapper);
  testing::run(ioc, [&]() -> Task<void> {
    co_await clock->advance(1s);
    EXPECT_EQ(lines, (std::vector<std::string>{"[WAN] stable UPnP/NAT-PMP mapping: gateway says no"}));
    EXPECT_TRUE(wan->shared().stable_addrs().empty());
    co_await clock->advance(299s);  // the retry after 5 minutes, by NAT-PMP
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.size() > 1 ? lines[1] : "",
              "[WAN] stable UPnP mapping: external 203.0.113.7:61000 (tcp+udp) -> local port 4001");
    std::vector<std::string> stable;
    for (const auto& a : wan->shared().stable_addrs()) stable.push_back(a.to_string());
    EXPECT_EQ(stable, (std::vector<std::string>{"/ip4/203.0.113.7/tcp/61000", "/ip4/203.0.113.7/udp/61000/quic-v1"}));
    EXPECT_EQ(*util::read_file(dir / "wan_portmap.json"), R"({"externalPort":61000,"externalIP":"203.0.113.7"})");
    co_await clock->advance(1200s);  // renewed, unchanged: no line
    EXPECT_EQ(lines.size(), 2u);
    co_await clock->advance(1200s);  // the router's address changed
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.size() > 2 ? lines[2] : "",
              "[WAN] stable UPnP mapping: external 203.0.113.8:61000 (tcp+udp) -> local port 4001");
    EXPECT_EQ(*util::read_file(dir / "wan_portmap.json"), R"({"externalPort":61000,"externalIP":"203.0.113.8"})");
    wan->close();
  });
  ASSERT_EQ(mapper->upnp_calls.size(), 4u);
  for (const auto& c : mapper->upnp_calls) EXPECT_EQ(c, (std::vector<int>{4001, 4001, 61000}));
  EXPECT_EQ(mapper->natpmp_calls, (std::vector<std::vector<int>>{{4001, 61000}, {4001, 61000}}));
}

TEST_F(StableMappingKeeper, FullDiskKeepsTheLastRecordWhole) {
  util::testing::TinyFs tiny(64);
  if (!tiny.ok()) KB_SKIP_OR_FAIL(tiny.error());
  const std::string record = R"({"externalPort":61000,"externalIP":"198.51.100.1"})";
  ASSERT_TRUE(util::write_file(tiny.path() / "wan_portmap.json", record));
  ASSERT_TRUE(tiny.fill());
  asio::io_context ioc;
  auto clock = std::make_shared<ManualClock>(ioc.get_executor());
  auto wan = quiet_home(ioc, clock);
  auto mapper = std::make_shared<FakeMapper>();
  mapper->upnp = {StableMapping{61000, "203.0.113.7"}};

  wan->keep_stable_mapping(tiny.path(), 4001, mapper);
  testing::run(ioc, [&]() -> Task<void> {
    co_await clock->advance(1s);
    EXPECT_EQ(wan->shared().stable_addrs().size(), 2u) << "the mapping is used all the same";
    wan->close();
  });
  EXPECT_EQ(util::read_file(tiny.path() / "wan_portmap.json").value_or(""), record);
  EXPECT_FALSE(std::filesystem::exists(tiny.path() / "wan_portmap.json.tmp"));
}

// Two hosts' states in one process, given no lists to share: what one maps on the router
// is advertised by it alone.
TEST_F(StableMappingKeeper, AMappingIsAdvertisedByItsOwnStateOnly) {
  asio::io_context ioc;
  auto clock = std::make_shared<ManualClock>(ioc.get_executor());
  auto mapped = quiet_home(ioc, clock);
  auto other = quiet_home(ioc, clock);
  p2p::HostOptions mapped_opts, other_opts;
  mapped->apply_options(mapped_opts);
  other->apply_options(other_opts);
  auto mapper = std::make_shared<FakeMapper>();
  mapper->upnp = {StableMapping{61000, "203.0.113.7"}};

  mapped->keep_stable_mapping(dir, 4001, mapper);
  const std::vector<p2p::Multiaddr> listening{ma("/ip4/203.0.113.7/tcp/4001"), ma("/ip4/192.168.1.2/tcp/4001")};
  testing::run(ioc, [&]() -> Task<void> {
    co_await clock->advance(1s);
    const auto texts = [&](const p2p::HostOptions& o) {
      std::vector<std::string> out;
      for (const auto& a : o.address_factory(listening)) out.push_back(a.to_string());
      return out;
    };
    EXPECT_EQ(texts(mapped_opts), (std::vector<std::string>{"/ip4/192.168.1.2/tcp/4001", "/ip4/203.0.113.7/tcp/61000",
                                                            "/ip4/203.0.113.7/udp/61000/quic-v1"}));
    EXPECT_EQ(texts(other_opts), (std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001", "/ip4/192.168.1.2/tcp/4001"}));
    mapped->close();
    other->close();
  });
}

}  // namespace
}  // namespace kb::node
