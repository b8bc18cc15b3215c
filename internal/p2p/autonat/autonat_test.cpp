// The AutoNAT client: the vote, message checks, and v1/v2 checks against scripted
// servers on loopback, honest and hostile.
#include "internal/p2p/autonat/autonat.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "internal/p2p/autonat/autonat_v1.pb.h"
#include "internal/p2p/autonat/autonat_v2.pb.h"
#include "internal/p2p/autonat/detail/wire.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/testing/host_pair_fixture.hpp"
#include "internal/p2p/testing/values.hpp"

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
namespace v2pb = pb::autonat::v2;

using testing::ma;
using testing::random_peer;

template <class Msg>
Bytes raw(const Msg& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

TEST(AutoNatVotes, EachServerVotesOnceAndConfirmationsDecide) {
  ReachabilityVotes v(3);
  PeerId a = random_peer(), b = random_peer(), c = random_peer();
  EXPECT_EQ(v.record(a, DialOutcome::Reachable), Reachability::Unknown);
  EXPECT_EQ(v.record(a, DialOutcome::Reachable), Reachability::Unknown);  // same server again
  EXPECT_EQ(v.record(b, DialOutcome::Reachable), Reachability::Unknown);
  EXPECT_EQ(v.record(c, DialOutcome::Reachable), Reachability::Public);
  // Servers change their minds: the latest vote of each counts.
  v.record(a, DialOutcome::Unreachable);
  v.record(b, DialOutcome::Unreachable);
  EXPECT_EQ(v.current(), Reachability::Public);  // not enough to switch
  EXPECT_EQ(v.record(c, DialOutcome::Unreachable), Reachability::Private);
  v.pin(Reachability::Private);
  for (int i = 0; i < 5; ++i) v.record(random_peer(), DialOutcome::Reachable);
  EXPECT_EQ(v.current(), Reachability::Private);
  EXPECT_EQ(reachability_text(Reachability::Unknown), "Unknown");
  EXPECT_EQ(reachability_text(Reachability::Public), "Public");
  EXPECT_EQ(reachability_text(Reachability::Private), "Private");
}

TEST(AutoNatWire, HostileAnswersAreRefused) {
  {
    pb::autonat::v1::Message m;
    m.set_type(pb::autonat::v1::Message::DIAL);  // a request, not an answer
    EXPECT_FALSE(autonat::decode_v1_response(raw(m)));
    m.set_type(pb::autonat::v1::Message::DIAL_RESPONSE);
    m.mutable_dialresponse()->set_status(pb::autonat::v1::Message::OK);
    m.mutable_dialresponse()->set_addr("\x04\x01\x02");  // truncated ip4
    EXPECT_FALSE(autonat::decode_v1_response(raw(m)));
    m.mutable_dialresponse()->set_addr(pb_string(ma("/ip4/1.2.3.4/tcp/5").encode()));
    auto ok = autonat::decode_v1_response(raw(m));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->status, autonat::V1Status::Ok);
  }
  {
    v2pb::Message m;
    m.mutable_dialresponse()->set_status(static_cast<v2pb::DialResponse_ResponseStatus>(7));
    EXPECT_FALSE(autonat::decode_v2_server(raw(m)));
    v2pb::Message req;
    req.mutable_dialrequest()->set_nonce(1);  // the client's own message
    EXPECT_FALSE(autonat::decode_v2_server(raw(req)));
    EXPECT_FALSE(autonat::decode_v2_server(Bytes{0x0a, 0xff}));
    EXPECT_FALSE(autonat::decode_v2_server(Bytes(autonat::kMaxMessageSize + 1, 0)));
  }
}

// How a scripted v2 server answers.
enum class Script { DialBack, DialError, ClaimWithoutDialBack, WrongNonce, AskData, AskTooMuchData, BadIndex, Refuse };

class AutoNatServers : public testing::LoopbackHosts {
 protected:
  void SetUp() override {
    LoopbackHosts::SetUp();
    client_ = make_host();
    token_ = client_->subscribe([this](const HostEvent& ev) {
      if (auto* r = std::get_if<LocalReachabilityChanged>(&ev)) {
        std::lock_guard lk(mu_);
        events_.push_back(r->reachability);
      }
    });
  }

  void TearDown() override {
    if (an_) an_->close();
    an_.reset();
    LoopbackHosts::TearDown();
  }

  std::shared_ptr<AutoNat> start(std::function<void(AutoNatOptions&)> tweak = {}) {
    AutoNatOptions o;
    o.confirmations = 1;
    o.boot_delay = 1h;  // tests call probe() themselves
    o.allow_private_addrs = true;
    o.request_timeout = 5s;
    o.candidate_addrs = [this] { return client_->addrs(); };
    if (tweak) tweak(o);
    an_ = AutoNat::start(ioc_.get_executor(), client_, o);
    return an_;
  }

  // A server speaking v2 with the given script; data_received counts paid bytes.
  std::shared_ptr<Host> v2_server(Script script) {
    auto h = make_host();
    std::weak_ptr<Host> weak = h;
    h->set_stream_handler(
        std::string(kAutoNatV2DialRequest),
        [this, weak, script](std::shared_ptr<MuxedStream> s, StreamInfo si) -> Task<void> {
          auto host = weak.lock();
          auto body = co_await read_delimited(*s, 8192);
          if (!host || !body) co_return;
          v2pb::Message req;
          req.ParseFromArray(body->data(), static_cast<int>(body->size()));
          uint64_t nonce = req.dialrequest().nonce();
          v2pb::Message resp;
          auto* r = resp.mutable_dialresponse();
          r->set_status(v2pb::DialResponse::OK);
          r->set_dialstatus(v2pb::OK);
          if (script == Script::AskData || script == Script::AskTooMuchData) {
            v2pb::Message ask;
            ask.mutable_dialdatarequest()->set_addridx(0);
            ask.mutable_dialdatarequest()->set_numbytes(script == Script::AskData ? 30000 : 10'000'000);
            Bytes b = raw(ask);
            co_await write_delimited(*s, b);
            uint64_t got = 0;
            while (got < 30000) {
              auto d = co_await read_delimited(*s, 8192);
              if (!d) co_return;
              v2pb::Message m;
              m.ParseFromArray(d->data(), static_cast<int>(d->size()));
              got += m.dialdataresponse().data().size();
            }
            data_received_ = got;
          }
          if (script == Script::DialBack || script == Script::WrongNonce || script == Script::AskData) {
            uint64_t sent = script == Script::WrongNonce ? nonce + 1 : nonce;
            std::vector<std::string> protos{std::string(kAutoNatV2DialBack)};
            auto back = co_await host->new_stream(si.conn.peer, std::move(protos));
            if (back) {
              Bytes m = autonat::encode_v2_dial_back(sent);
              co_await write_delimited(*back->first, m);
              auto answer = co_await read_delimited(*back->first, 8192);
              if (!answer) r->set_dialstatus(v2pb::E_DIAL_BACK_ERROR);
              co_await back->first->close();
            }
          }
          if (script == Script::DialError) r->set_dialstatus(v2pb::E_DIAL_ERROR);
          if (script == Script::BadIndex) r->set_addridx(5);
          if (script == Script::Refuse) r->set_status(v2pb::DialResponse::E_DIAL_REFUSED);
          Bytes out = raw(resp);
          co_await write_delimited(*s, out);
          co_await s->close();
        });
    return h;
  }

  std::shared_ptr<Host> v1_server(pb::autonat::v1::Message::ResponseStatus status) {
    auto h = make_host();
    h->set_stream_handler(std::string(kAutoNatV1Protocol),
                          [status](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
                            auto body = co_await read_delimited(*s, 8192);
                            if (!body) co_return;
                            pb::autonat::v1::Message req;
                            req.ParseFromArray(body->data(), static_cast<int>(body->size()));
                            pb::autonat::v1::Message m;
                            m.set_type(pb::autonat::v1::Message::DIAL_RESPONSE);
                            m.mutable_dialresponse()->set_status(status);
                            if (status == pb::autonat::v1::Message::OK)
                              m.mutable_dialresponse()->set_addr(req.dial().peer().addrs(0));
                            Bytes out = raw(m);
                            co_await write_delimited(*s, out);
                            co_await s->close();
                          });
    return h;
  }

  Result<DialCheck> check(const std::shared_ptr<Host>& server, bool v2) {
    auto c = run(client_->connect(server->id(), server->addrs()));
    EXPECT_TRUE(c) << c.error().message();
    if (v2) return run(an_->check_v2(server->id(), client_->addrs()));
    return run(an_->check_v1(server->id(), client_->addrs()));
  }

  std::vector<Reachability> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  std::shared_ptr<Host> client_;
  std::shared_ptr<AutoNat> an_;
  uint64_t token_ = 0;
  std::mutex mu_;
  std::vector<Reachability> events_;
  std::atomic<uint64_t> data_received_{0};
};

TEST_F(AutoNatServers, V2ChecksCountOnlyProvenDialBacks) {
  start();
  struct Case {
    Script script;
    bool ok;
    DialOutcome outcome;
    const char* error;
  };
  const std::vector<Case> cases = {
      {Script::DialBack, true, DialOutcome::Reachable, ""}, {Script::DialError, true, DialOutcome::Unreachable, ""},
      {Script::AskData, true, DialOutcome::Reachable, ""},  {Script::ClaimWithoutDialBack, false, {}, "never arrived"},
      {Script::WrongNonce, false, {}, "dial-back failed"},  {Script::AskTooMuchData, false, {}, "refused to send"},
      {Script::BadIndex, false, {}, "did not send"},        {Script::Refuse, false, {}, "did not check"},
  };
  for (const auto& c : cases) {
    auto server = v2_server(c.script);
    auto r = check(server, true);
    ASSERT_EQ(r.has_value(), c.ok) << static_cast<int>(c.script) << ": " << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->outcome, c.outcome) << static_cast<int>(c.script);
      EXPECT_EQ(r->addr, client_->addrs().front());
    } else {
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  EXPECT_GE(data_received_.load(), 30000u);
}

TEST_F(AutoNatServers, V1ChecksAndRefusals) {
  start();
  auto ok = check(v1_server(pb::autonat::v1::Message::OK), false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->outcome, DialOutcome::Reachable);
  auto no = check(v1_server(pb::autonat::v1::Message::E_DIAL_ERROR), false);
  ASSERT_TRUE(no) << no.error().message();
  EXPECT_EQ(no->outcome, DialOutcome::Unreachable);
  auto refused = check(v1_server(pb::autonat::v1::Message::E_DIAL_REFUSED), false);
  EXPECT_FALSE(refused);
}

TEST_F(AutoNatServers, ProbeRaisesTheReachabilityEvent) {
  start();
  auto pub = v2_server(Script::DialBack);
  ASSERT_TRUE(run(client_->connect(pub->id(), pub->addrs())));
  // Identify tells the client which protocols the server speaks.
  ASSERT_TRUE(wait_until([&] { return client_->peerstore().supports(pub->id(), kAutoNatV2DialRequest); }));
  run(an_->probe());
  EXPECT_EQ(an_->reachability(), Reachability::Public);
  EXPECT_EQ(events(), std::vector<Reachability>{Reachability::Public});
}

TEST_F(AutoNatServers, ForcedPrivateNeedsNoServer) {
  start([](AutoNatOptions& o) { o.force_private = true; });
  EXPECT_EQ(an_->reachability(), Reachability::Private);
  EXPECT_EQ(events(), std::vector<Reachability>{Reachability::Private});
  auto server = v2_server(Script::DialBack);
  ASSERT_TRUE(run(client_->connect(server->id(), server->addrs())));
  run(an_->probe());
  EXPECT_EQ(an_->reachability(), Reachability::Private);
}

TEST_F(AutoNatServers, PrivateAddressesAreNotSentByDefault) {
  start([](AutoNatOptions& o) {
    o.allow_private_addrs = false;
    o.candidate_addrs = [] {
      return std::vector<Multiaddr>{ma("/ip4/127.0.0.1/tcp/1"), ma("/ip4/192.168.1.2/tcp/1"), ma("/ip6/fe80::1/tcp/1"),
                                    ma("/ip4/10.1.1.1/tcp/1")};
    };
  });
  auto server = v2_server(Script::DialBack);
  ASSERT_TRUE(run(client_->connect(server->id(), server->addrs())));
  run(an_->probe());  // nothing to check: no request, no vote
  EXPECT_EQ(an_->reachability(), Reachability::Unknown);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace kb::p2p
