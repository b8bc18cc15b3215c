// A home under a stranger's held connections, half-open sockets and idle connections from
// throwaway identities, still serves its paired device, and later again.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>

#include "internal/node/transfer/file_source.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/testing/admission_attack.hpp"
#include "internal/util/sys/files.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Admission : public testing::TwoNodes {
 protected:
  void SetUp() override {
    // The attack and the home share this process: hundreds of sockets on each side.
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    TwoNodes::SetUp();
  }
  void TearDown() override {
    if (attack_) attack_->stop();
    TwoNodes::TearDown();
  }

  static size_t inbound(const p2p::Host& h) {
    size_t n = 0;
    for (const auto& c : h.connections()) n += c.direction == p2p::Direction::Inbound;
    return n;
  }

  Result<std::string> send_file(Node& from, const Node& to, const std::string& name) {
    const fs::path path = dir / name;
    if (auto w = util::write_file(path, "a file past the crowd\n", 0600); !w) return fail(w.error());
    auto src = FdSource::open(path);
    if (!src) return fail(src.error());
    return await(from.send_file(to.peer_id(), loopback(to), (*src)->size(), name, **src));
  }

  std::shared_ptr<p2p::testing::AdmissionAttack> attack_;
};

TEST_F(Admission, PairedDeviceGetsThroughHeldConnections) {
  auto skew = std::make_shared<std::atomic<int64_t>>(0);  // seconds the home's host clock is ahead
  auto device = make("device");
  Options ho;
  ho.recv_dir = [this] { return dir / "inbox"; };
  ho.extra_options.push_back(
      [skew](p2p::HostOptions& o) { o.clock = [skew] { return Clock::now() + std::chrono::seconds(skew->load()); }; });
  auto home = make("home", std::move(ho), {device->peer_id()});
  ASSERT_TRUE(home->start_host());
  auto srv = home->dial_host();
  ASSERT_TRUE(srv);
  // The host outlives the test body and may still report closes while the fixture ends.
  auto strangers_closed = std::make_shared<std::atomic<size_t>>(0);
  const p2p::PeerId device_id = device->peer_id();
  (*srv)->subscribe([strangers_closed, device_id](const p2p::HostEvent& ev) {
    if (const auto* c = std::get_if<p2p::ConnectionClosed>(&ev); c && c->conn.peer != device_id) ++*strangers_closed;
  });

  p2p::testing::AttackPlan plan;
  plan.target = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(home->port()));
  plan.target_peer = home->peer_id();
  plan.half_open = 200;
  // Twenty addresses in all: however the half-open places are shared, some address holds
  // two of them, and the device's single one is never the first to yield.
  plan.half_open_sources = p2p::testing::loopback_sources(10, 1);
  plan.idle = 150;
  plan.idle_sources = p2p::testing::loopback_sources(10, 2);
  attack_ = p2p::testing::AdmissionAttack::start(ioc_.get_executor(), plan);
  attack_->on_change([this] { waiter_.notify(); });
  ASSERT_TRUE(wait_until([&] { return inbound(**srv) >= 96; })) << "the strangers fill the inbound cap";

  auto round = [&](const std::string& tag) {
    auto msg = await(device->send_message(home->peer_id(), loopback(*home), "hello " + tag));
    ASSERT_TRUE(msg) << tag << ": " << msg.error().message();
    auto saved = send_file(*device, *home, tag + ".txt");
    ASSERT_TRUE(saved) << tag << ": " << saved.error().message();
    EXPECT_EQ(util::read_file(dir / "inbox" / *saved).value_or(""), "a file past the crowd\n") << tag;
    EXPECT_TRUE(wait_until([&] {
      for (const auto& e : events("home").with_key("ev.msg")) {
        if (e.text.ends_with("hello " + tag)) return true;
      }
      return false;
    })) << tag;
  };
  round("first");

  // Ninety seconds on: the strangers' connections are past their grace period. The
  // device comes back over a new connection, and strangers make room for it.
  *skew = 90;
  auto cli = device->dial_host();
  ASSERT_TRUE(cli);
  (*cli)->close_peer(home->peer_id());
  ASSERT_TRUE(wait_until([&] { return (*srv)->connections(device_id).empty() && inbound(**srv) >= 96; }));
  const size_t closed_before = *strangers_closed;
  round("later");
  EXPECT_TRUE(wait_until([&] { return *strangers_closed > closed_before; })) << "strangers were trimmed";
}

}  // namespace
}  // namespace kb::node
