// Pairing through the API with a home of an older version.
#include <gtest/gtest.h>

#include "app/testing/two_apps.hpp"
#include "internal/node/protocols.hpp"

namespace kb::app {
namespace {

using test_support::Flows;
using util::Json;

// A home without the pair protocol (an older version) is saved without pairing.
TEST_F(Flows, HomeWithoutPairingIsSavedAsLegacy) {
  home_post("/api/host/start");
  const std::string link = home_link();
  auto srv = home.app->node().dial_host();
  ASSERT_TRUE(srv) << srv.error().message();
  (*srv)->remove_stream_handler(std::string(node::proto::Pair));

  const auto done = post("/api/pair/confirm", util::dump_compact(Json{{"link", link}, {"name", "Old"}}));
  const std::string id = home.app->node().peer_id().to_base58();
  EXPECT_EQ(done["justPaired"]["legacy"], true) << done.dump();
  EXPECT_EQ(done["justPaired"]["name"], "Old");
  const auto s = app->st().get();
  ASSERT_EQ(s.hosts.size(), 1u);
  EXPECT_TRUE(s.hosts[0].legacy);
  EXPECT_EQ(s.selected, id);
  bool warned = false;
  for (const auto& l : app->logs()) {
    if (l.key != "ev.pairlegacy") continue;
    warned = true;
    EXPECT_EQ(l.kind, "warn");
    EXPECT_EQ(l.vars.at("id"), id.substr(id.size() - 6));
    EXPECT_EQ(l.text, "Host " + id + " has no pairing support (old version); saved without pairing");
  }
  EXPECT_TRUE(warned);
  // The last line of the pairing; the home check that the answering state started may
  // log its connection after it.
  const auto paired_logs = app->logs();
  const auto last_line =
      std::find_if(paired_logs.rbegin(), paired_logs.rend(), [](const LogLine& l) { return l.key != "ev.connected"; });
  ASSERT_NE(last_line, paired_logs.rend());
  EXPECT_EQ(last_line->key, "ev.paired");
}

}  // namespace
}  // namespace kb::app
