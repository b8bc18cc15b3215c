// The pairing routes of a remote device on their own: a handed-over link in any letter
// case, and a home that cannot be reached from a computer whose DHT cannot be reached
// either.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/testing/api_server.hpp"
#include "internal/node/pairing/pairlink.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

using util::Json;

std::string new_peer_id() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()).to_base58(); }

// A loopback address that refuses at once: a port the kernel picked, closed again.
std::string refusing_addr() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return "/ip4/127.0.0.1/tcp/" + std::to_string(a.local_endpoint().port());
}

struct PairingRoutes : test_support::ApiServer {
  const std::string home_id = new_peer_id();
  const std::string link = node::build_pair_uri_v2(home_id, "abcd", {refusing_addr()}, {});

  // The DHT's bootstrap peers refuse too.
  void before_app() override {
    const std::string boot =
        refusing_addr() + "/p2p/" + new_peer_id() + "," + refusing_addr() + "/p2p/" + new_peer_id();
    ::setenv("KBW_TEST_BOOTSTRAP", boot.c_str(), 1);
  }
  void TearDown() override {
    ApiServer::TearDown();
    ::unsetenv("KBW_TEST_BOOTSTRAP");
  }
  Json post(const std::string& target, const std::string& body, int status) {
    const auto a = api("POST", target, body);
    EXPECT_EQ(a.status, status) << target << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }
};

TEST_F(PairingRoutes, IncomingLinkMembersMatchInAnyLetterCase) {
  for (const char* member : {"link", "Link", "LINK", "lInK"}) {
    SCOPED_TRACE(member);
    auto s = post("/api/pair/incoming", util::dump_compact(Json{{member, link}}), 200);
    EXPECT_EQ(s["pending"]["link"], link) << s.dump();
    EXPECT_EQ(s["pending"]["id"], home_id);
    EXPECT_EQ(s["pending"]["hasToken"], true);
    EXPECT_TRUE(post("/api/pair/dismiss", "", 200)["pending"].is_null());
  }
  auto wrong = post("/api/pair/incoming", R"({"LINK":5})", 400);
  EXPECT_EQ(wrong["code"], "err.send") << wrong.dump();
  EXPECT_FALSE(app->pending());
}

// The answer is the node's own connect error, once the addresses and the DHT have failed.
TEST_F(PairingRoutes, UnreachableHomeAnswersWithTheConnectError) {
  post("/api/pair/incoming", util::dump_compact(Json{{"link", link}}), 200);
  auto j = post("/api/pair/confirm", util::dump_compact(Json{{"link", link}, {"name", "Den"}}), 400);
  EXPECT_EQ(j["code"], "err.connect") << j.dump();
  const std::string error = j["error"];
  EXPECT_TRUE(error.starts_with("connect failed: saved/hint addrs: ")) << error;
  EXPECT_TRUE(error.ends_with("; dht: not found in DHT")) << error;

  const auto logs = app->logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().key, "ev.pairfail");
  EXPECT_EQ(logs.back().text, "Pairing failed: " + error);
  ASSERT_TRUE(app->pending()) << "a failed confirm keeps the pending link";
  EXPECT_EQ(app->pending()->link, link);
  EXPECT_TRUE(app->st().get().hosts.empty());
}

}  // namespace
}  // namespace kb::app
