// A home and a remote device, each in its own network namespace, joined by a veth pair
// over TCP only: the home's state shows the connected remote device, how it is reached
// and the node's direct-connection figures, and shows it offline once it is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/json.hpp"
#include "tests/e2e/process.hpp"

namespace {

using kb::util::Json;
using kb::util::testing::eventually;
using namespace kb::e2e;

// The device view of `id` in a state, null when it is not listed.
Json device_in(const Json& state, const std::string& id) {
  for (const auto& d : state.value("devices", Json::array())) {
    if (d.value("id", "") == id) return d;
  }
  return nullptr;
}

TEST(ConnectedState, TheHomeShowsTheConnectedRemoteAndTheNodesFigures) {
  VethPair lan;
  if (lan.error) KB_SKIP_OR_FAIL(*lan.error);
  // A killed peer's TCP connection ends at once; over QUIC only its idle timeout tells.
  if (auto failed = lan.drop_udp()) KB_SKIP_OR_FAIL(*failed);
  Instance home{"state-home"};
  Instance remote{"state-remote"};
  home.netns = lan.ns[0];
  remote.netns = lan.ns[1];
  const PairedPrograms paired = start_paired(home, remote);
  ASSERT_TRUE(paired.failed.empty()) << paired.failed;

  // The remote device stays connected after pairing; its home check keeps it so.
  Json state, dev;
  ASSERT_TRUE(eventually([&] {
    state = home.state();
    dev = device_in(state, paired.remote_id);
    return dev.value("online", false) && dev.contains("rtt");
  })) << state.dump();
  EXPECT_EQ(dev["via"], "lan") << dev.dump();
  ASSERT_TRUE(dev["rtt"].is_number_integer()) << dev.dump();
  EXPECT_GE(dev["rtt"].get<std::int64_t>(), 1) << dev.dump();
  EXPECT_EQ(dev["name"], "Laptop");

  // The node's figures: the remote device reached directly over TCP from the start, so no
  // relayed episode and no upgrade; nothing mapped on a router.
  const Json& direct = state["direct"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : direct.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"directUpgrades", "peerPaths", "relayedEpisodes", "stableMapped",
                                            "successRate"}));
  EXPECT_EQ(direct["peerPaths"].value(paired.remote_id, ""), "direct tcp") << direct.dump();
  EXPECT_EQ(direct["relayedEpisodes"], 0) << direct.dump();
  EXPECT_EQ(direct["directUpgrades"], 0) << direct.dump();
  EXPECT_EQ(direct["successRate"], "") << direct.dump();
  EXPECT_TRUE(direct["stableMapped"].is_null()) << direct.dump();
  // The remote device's own figures come from its client host.
  EXPECT_EQ(remote.state()["direct"]["peerPaths"].value(paired.home_id, ""), "direct tcp");

  // Gone: offline, without a path or a round-trip time, and out of the paths.
  remote.stop(paired.remote_pid);
  ASSERT_TRUE(eventually([&] {
    state = home.state();
    dev = device_in(state, paired.remote_id);
    return dev.is_object() && !dev.value("online", true);
  })) << state.dump();
  EXPECT_FALSE(dev.contains("via")) << dev.dump();
  EXPECT_FALSE(dev.contains("rtt")) << dev.dump();
  EXPECT_FALSE(state["direct"]["peerPaths"].contains(paired.remote_id)) << state["direct"].dump();
}

}  // namespace
