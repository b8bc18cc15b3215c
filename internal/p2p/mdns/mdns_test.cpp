#include "internal/p2p/mdns/mdns.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/p2p/testing/values.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/private_netns.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::p2p::mdns {
namespace {

using p2p::testing::name;

const Name kService = name("_fernhold._udp.local.");

// ---- collecting answers -----------------------------------------------------------------

Record ptr(const Name& service, const Name& inst, std::uint32_t ttl = 4500) {
  return {service, rr::PTR, kClassIn, false, ttl, PtrData{inst}};
}
Record srv(const Name& inst, std::uint16_t port, const Name& host) {
  return {inst, rr::SRV, kClassIn, true, 120, SrvData{0, 0, port, host}};
}
Record txt(const Name& inst, std::vector<std::string> s) { return {inst, rr::TXT, kClassIn, true, 4500, TxtData{s}}; }
Record a(const Name& host, std::array<std::uint8_t, 4> addr) { return {host, rr::A, kClassIn, true, 120, AData{addr}}; }

TEST(CollectServices, FromAnySectionAndMessage) {
  const Name one = Name::join("One", kService), two = Name::join("Two", kService);
  const Name h1 = name("h1.local."), h2 = name("h2.local.");
  Message m1;
  m1.answers = {ptr(kService, one), ptr(name("_other._tcp.local."), Name::join("X", name("_other._tcp.local.")))};
  m1.additionals = {srv(one, 1000, h1), txt(one, {"v=1"}), a(h1, {10, 0, 0, 1})};
  Message m2;
  m2.answers = {ptr(kService, two), srv(one, 1001, h1), a(h1, {10, 0, 0, 2}), a(h1, {10, 0, 0, 1})};
  m2.authorities = {srv(two, 2000, h2)};
  Message m3;  // records of an instance that no PTR names, and a PTR outside the service
  m3.answers = {srv(Name::join("Three", kService), 3, h2), ptr(kService, name("stray.local."))};

  const auto got = collect_services({m1, m2, m3}, kService);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].instance, "One");
  EXPECT_EQ(got[0].port, 1001);  // the later SRV
  EXPECT_EQ(got[0].host, h1);
  EXPECT_EQ(got[0].txt, std::vector<std::string>{"v=1"});
  EXPECT_EQ(got[0].addrs,
            (std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1"), asio::ip::make_address("10.0.0.2")}));
  EXPECT_FALSE(got[0].goodbye);
  EXPECT_EQ(got[1].instance, "Two");
  EXPECT_EQ(got[1].port, 2000);
  EXPECT_TRUE(got[1].addrs.empty());
}

TEST(CollectServices, GoodbyeFollowsTheLatestPtr) {
  const Name one = Name::join("One", kService);
  Message hello, bye, back;
  hello.answers = {ptr(kService, one)};
  bye.answers = {ptr(kService, one, 0)};
  back.answers = {ptr(kService, one)};
  EXPECT_TRUE(collect_services({hello, bye}, kService).at(0).goodbye);
  EXPECT_FALSE(collect_services({hello, bye, back}, kService).at(0).goodbye);
}

// ---- on the wire, inside a namespace of our own ----------------------------------------

template <class F>
void run_io(F make) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(make), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

template <class F>
void in_netns(F fn) {
  std::string why;
  if (!util::testing::run_in_private_netns(std::move(fn), why)) KB_SKIP_OR_FAIL(why);
}

Interface loopback() {
  auto all = list_interfaces();
  EXPECT_TRUE(all);
  for (const auto& i : *all) {
    if (i.loopback) return i;
  }
  ADD_FAILURE() << "no loopback interface";
  return {};
}

ServiceInfo fernhold_info(std::string instance, std::uint16_t port) {
  return {std::move(instance), "_fernhold._udp", "local.", "", port, {"v=1", "id=12D3KooWtest", "pair=1"}};
}

const ResponderOptions kQuick{std::chrono::milliseconds(20), std::chrono::milliseconds(50), 2};

// Receives until `want` holds for a message; nothing fitting before the hang guard fails
// the test.
template <class Pred>
Task<std::optional<Message>> wait_for(Browser& b, Pred want) {
  const auto deadline = Clock::now() + util::testing::kHangGuard;
  for (;;) {
    auto p = co_await b.receive(deadline);
    if (!p) co_return std::nullopt;
    if (want(p->message)) co_return std::move(p->message);
  }
}

bool has(const std::vector<Record>& rs, std::uint16_t type, const Name& n) {
  return std::any_of(rs.begin(), rs.end(), [&](const Record& r) { return r.type == type && r.name == n; });
}

TEST(Responder, AnnouncesAnswersAndSaysGoodbye) {
  in_netns([] {
    const Interface lo = loopback();
    ASSERT_TRUE(lo.multicast);
    run_io([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto browser = Browser::open(ex, {lo});
      EXPECT_TRUE(browser) << browser.error().message();
      if (!browser) co_return;
      auto& b = **browser;
      auto responder = Responder::start(ex, fernhold_info("Fernhold-abcd1234", 4001), {lo}, kQuick);
      EXPECT_TRUE(responder) << responder.error().message();
      if (!responder) co_return;
      const Name inst = Name::join("Fernhold-abcd1234", kService);
      const Name host = name("Fernhold-abcd1234.local.");

      // Two unsolicited announcements with every record.
      for (int i = 0; i < 2; ++i) {
        auto ann = co_await wait_for(b, [](const Message& m) { return m.is_response(); });
        EXPECT_TRUE(ann);
        if (!ann) co_return;
        EXPECT_TRUE(has(ann->answers, rr::PTR, kService));
        EXPECT_TRUE(has(ann->answers, rr::SRV, inst));
        EXPECT_TRUE(has(ann->answers, rr::TXT, inst));
        EXPECT_TRUE(has(ann->answers, rr::A, host));
      }
      EXPECT_TRUE((*responder)->announced());

      // A browse query: the PTR answer with SRV, TXT and the address as additional records.
      const std::vector<Question> q{{kService, rr::PTR, kClassIn, false}};
      EXPECT_TRUE(b.query(q));
      auto reply = co_await wait_for(b, [](const Message& m) { return m.is_response(); });
      EXPECT_TRUE(reply);
      if (!reply) co_return;
      const auto entries = collect_services({*reply}, kService);
      EXPECT_EQ(entries.size(), 1u);
      if (entries.size() == 1) {
        EXPECT_EQ(entries[0].instance, "Fernhold-abcd1234");
        EXPECT_EQ(entries[0].port, 4001);
        EXPECT_EQ(entries[0].txt, (std::vector<std::string>{"v=1", "id=12D3KooWtest", "pair=1"}));
        EXPECT_NE(std::find(entries[0].addrs.begin(), entries[0].addrs.end(), asio::ip::make_address("127.0.0.1")),
                  entries[0].addrs.end());
      }
      EXPECT_TRUE(has(reply->additionals, rr::SRV, inst));

      // The SRV question is answered with the address; the PTR that the asker lists as a
      // known answer is left out.
      Message known;
      known.questions = {{kService, rr::PTR, kClassIn, false}, {inst, rr::SRV, kClassIn, false}};
      known.answers = {ptr(kService, inst)};
      EXPECT_TRUE(b.query(known.questions, known.answers));
      auto srv_reply =
          co_await wait_for(b, [&](const Message& m) { return m.is_response() && has(m.answers, rr::SRV, inst); });
      EXPECT_TRUE(srv_reply);
      if (srv_reply) {
        EXPECT_TRUE(has(srv_reply->additionals, rr::A, host));
        EXPECT_FALSE(has(srv_reply->answers, rr::PTR, kService));
      }

      // Goodbye: every record again with TTL 0.
      (*responder)->shutdown();
      auto bye = co_await wait_for(b, [&](const Message& m) {
        return m.is_response() && has(m.answers, rr::PTR, kService) && m.answers[0].ttl == 0;
      });
      EXPECT_TRUE(bye);
      if (bye) {
        EXPECT_TRUE(collect_services({*bye}, kService).at(0).goodbye);
      }
      co_await (*responder)->wait_closed();
      b.close();
    });
  });
}

TEST(Responder, AnswersAPlainDnsClientAlone) {
  in_netns([] {
    const Interface lo = loopback();
    run_io([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto watcher = Browser::open(ex, {lo});
      auto responder = Responder::start(ex, fernhold_info("Fernhold-legacy01", 4100), {lo}, kQuick);
      EXPECT_TRUE(watcher && responder);
      if (!watcher || !responder) co_return;
      // Wait for the end of probing, seen as the first announcement.
      co_await wait_for(**watcher, [](const Message& m) { return m.is_response(); });

      asio::ip::udp::socket client(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      Message q;
      q.id = 0x4242;
      q.questions = {{kService, rr::PTR, kClassIn, false}};
      auto bytes = encode(q);
      co_await client.async_send_to(asio::buffer(*bytes),
                                    asio::ip::udp::endpoint(asio::ip::make_address("224.0.0.251"), kPort), use_tuple);
      std::vector<std::uint8_t> buf(9000);
      asio::ip::udp::endpoint from;
      asio::steady_timer guard(ex, std::chrono::seconds(10));
      guard.async_wait([&](auto) { client.close(); });
      auto [ec, n] = co_await client.async_receive_from(asio::buffer(buf), from, use_tuple);
      guard.cancel();
      EXPECT_FALSE(ec) << ec.message();
      if (ec) co_return;
      auto reply = decode(BytesView(buf.data(), n));
      EXPECT_TRUE(reply);
      if (!reply) co_return;
      EXPECT_EQ(reply->id, 0x4242);
      EXPECT_EQ(reply->questions, q.questions);
      EXPECT_TRUE(has(reply->answers, rr::PTR, kService));
      for (const auto* s : {&reply->answers, &reply->additionals}) {
        for (const auto& r : *s) {
          EXPECT_LE(r.ttl, 10u);
          EXPECT_FALSE(r.cache_flush);
        }
      }
      (*responder)->shutdown();
      co_await (*responder)->wait_closed();
      (*watcher)->close();
    });
  });
}

TEST(Responder, RenamesWhenTheNameIsTaken) {
  in_netns([] {
    const Interface lo = loopback();
    run_io([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto b = Browser::open(ex, {lo});
      auto first = Responder::start(ex, fernhold_info("Fernhold-same0000", 4001), {lo}, kQuick);
      EXPECT_TRUE(b && first);
      if (!b || !first) co_return;
      co_await wait_for(**b, [](const Message& m) { return m.is_response(); });

      ServiceInfo other = fernhold_info("Fernhold-same0000", 4002);
      other.host = "other-host";
      auto second = Responder::start(ex, other, {lo}, kQuick);
      EXPECT_TRUE(second);
      if (!second) co_return;
      const Name renamed = Name::join("Fernhold-same0000 (2)", kService);
      auto ann =
          co_await wait_for(**b, [&](const Message& m) { return m.is_response() && has(m.answers, rr::SRV, renamed); });
      EXPECT_TRUE(ann);
      EXPECT_EQ((*second)->instance(), "Fernhold-same0000 (2)");
      EXPECT_EQ((*first)->instance(), "Fernhold-same0000");
      (*first)->shutdown();
      (*second)->shutdown();
      co_await (*first)->wait_closed();
      co_await (*second)->wait_closed();
      (*b)->close();
    });
  });
}

TEST(Responder, RefusesBadNamesAndNoInterface) {
  in_netns([] {
    const Interface lo = loopback();
    asio::io_context ioc;
    auto none = Responder::start(ioc.get_executor(), fernhold_info("Fernhold-x", 1), {});
    EXPECT_FALSE(none);
    auto empty = Responder::start(ioc.get_executor(), fernhold_info("", 1), {lo});
    EXPECT_FALSE(empty);
    auto long_label = Responder::start(ioc.get_executor(), fernhold_info(std::string(64, 'x'), 1), {lo});
    EXPECT_FALSE(long_label);
    ServiceInfo bad_txt = fernhold_info("Fernhold-x", 1);
    bad_txt.txt.push_back(std::string(256, 't'));
    EXPECT_FALSE(Responder::start(ioc.get_executor(), bad_txt, {lo}));
  });
}

TEST(Browse, CollectsTheInstance) {
  in_netns([] {
    const Interface lo = loopback();
    run_io([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto watcher = Browser::open(ex, {lo});
      auto responder = Responder::start(ex, fernhold_info("Fernhold-browse01", 4200), {lo}, kQuick);
      EXPECT_TRUE(watcher && responder);
      if (!watcher || !responder) co_return;
      co_await wait_for(**watcher, [](const Message& m) { return m.is_response(); });
      (*watcher)->close();
      // The responder is past probing, so its answer comes within 120 ms of the query.
      std::vector<Interface> ifaces{lo};
      auto got = co_await browse(ex, ifaces, kService, std::chrono::milliseconds(1500));
      EXPECT_TRUE(got);
      if (got) {
        EXPECT_EQ(got->size(), 1u);
        if (got->size() == 1) {
          EXPECT_EQ(got->at(0).port, 4200);
        }
      }
      (*responder)->shutdown();
      co_await (*responder)->wait_closed();
    });
  });
}

}  // namespace
}  // namespace kb::p2p::mdns
