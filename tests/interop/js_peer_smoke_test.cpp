#include "internal/p2p/testing/js_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::JsPeer;

std::unique_ptr<JsPeer> start_peer(std::vector<std::string> args = {}) {
  auto p = JsPeer::start(std::move(args));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? std::move(*p) : nullptr;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(JsPeer, StartsReportsItsAddressAndIsKilledWithItsObject) {
  auto peer = start_peer();
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->peer_id().starts_with("12D3KooW")) << peer->peer_id();
  ASSERT_EQ(peer->addrs().size(), 1u);
  const std::string& addr = peer->addrs()[0];
  EXPECT_TRUE(addr.starts_with("/ip4/127.0.0.1/tcp/")) << addr;
  EXPECT_TRUE(addr.ends_with("/p2p/" + peer->peer_id())) << addr;

  auto conns = peer->command({{"cmd", "conns"}}, 10s);
  ASSERT_TRUE(conns) << conns.error().message();
  EXPECT_EQ((*conns)["ok"], true);
  EXPECT_EQ((*conns)["conns"], nlohmann::json::array());

  pid_t pid = peer->pid();
  peer.reset();
  EXPECT_TRUE(process_gone(pid));
}

TEST(JsPeer, PassesItsArguments) {
  // The Ed25519 private key of the peer id test vectors, and the id it gives.
  const std::string key =
      "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b"
      "47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  auto fixed = start_peer({"--key", key, "--listen", "/ip4/127.0.0.1/tcp/0", "--listen", "/ip4/127.0.0.3/tcp/0"});
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->peer_id(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(fixed->addrs().size(), 2u);

  auto silent = start_peer({"--no-listen"});
  ASSERT_NE(silent, nullptr);
  EXPECT_TRUE(silent->addrs().empty());
}

TEST(JsPeer, StartFailsAtOnceWhenThePeerExits) {
  auto p = JsPeer::start({"--frobnicate"}, 120s);
  ASSERT_FALSE(p);
  EXPECT_FALSE(p.error().is(JsPeer::ErrTimeout()));
  EXPECT_NE(p.error().message().find("exited with status 1"), std::string::npos) << p.error().message();
}

TEST(JsPeer, TwoPeersTalk) {
  auto a = start_peer();
  auto b = start_peer();
  ASSERT_TRUE(a && b);
  auto dial = a->command({{"cmd", "dial"}, {"addr", b->addrs()[0]}}, 20s);
  ASSERT_TRUE(dial) << dial.error().message();
  EXPECT_EQ((*dial)["ok"], true) << dial->dump();
  EXPECT_EQ((*dial)["peer"], b->peer_id());

  auto bad = a->command({{"cmd", "frob"}}, 10s);
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_EQ((*bad)["ok"], false);
  EXPECT_EQ((*bad)["error"], "unknown command: frob");
}

TEST(JsPeer, CommandsFromSeveralThreadsGetTheirOwnAnswers) {
  auto a = start_peer();
  auto b = start_peer();
  ASSERT_TRUE(a && b);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        int bytes = t * 1000 + i;
        auto r = a->command(
            {{"cmd", "halfclose"}, {"addr", b->addrs()[0]}, {"protocol", "/test/sink/1.0.0"}, {"bytes", bytes}}, 30s);
        if (!r) {
          failures[t] = r.error().message();
        } else if ((*r)["text"] != std::to_string(bytes)) {
          failures[t] = "sent " + std::to_string(bytes) + ", answer " + r->dump();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// A TCP listener that never accepts: the kernel completes connections, nobody speaks.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "silent listener: errno " << errno;
      return;
    }
    port_ = ntohs(sa.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(JsPeer, AnswerAfterItsCallTimedOutIsNotHandedToTheNext) {
  SilentListener silent;
  auto peer = start_peer();
  ASSERT_NE(peer, nullptr);
  auto hung = peer->command({{"cmd", "dial"}, {"addr", silent.addr()}, {"timeout_ms", 3000}}, 1s);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().is(JsPeer::ErrTimeout())) << hung.error().message();

  auto next = peer->command({{"cmd", "conns"}}, 20s);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)["ok"], true) << next->dump();
  EXPECT_TRUE(next->contains("conns")) << next->dump();
}

TEST(JsPeer, CommandsAfterQuitFailWithoutKillingUs) {
  auto peer = start_peer();
  ASSERT_NE(peer, nullptr);
  auto quit = peer->command({{"cmd", "quit"}}, 10s);
  ASSERT_TRUE(quit) << quit.error().message();
  EXPECT_EQ((*quit)["ok"], true);
  // The first may still reach the pipe before the peer is gone; by the second it is
  // reaped and the write meets a closed pipe (SIGPIPE must not end this test).
  for (int i = 0; i < 2; ++i) {
    auto r = peer->command({{"cmd", "conns"}}, 10s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("exited"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace kb::p2p
