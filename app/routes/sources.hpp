// What the state snapshot and the routes read of the node and of the application's
// stores, each read where its owner keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/node/pairing/pairing_store.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/settings/settings.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

class App;

// The paired remote devices, oldest pairing first.
std::vector<node::PairedDevice> paired_devices(App& a);

// The path of the node's connection to a peer ("relay", "lan", "direct"; empty when
// none) and its round-trip time in milliseconds (0 when not measured).
node::ConnPath conn_info(App& a, const std::string& peer);

// The pairing window: whether a valid code exists, the seconds left and the link.
struct PairingView {
  bool valid = false;
  double seconds_left = 0;
  std::string uri;
};
PairingView pairing_view(App& a);

// Whether the mDNS pairing advertisement runs.
bool advertising(App& a);

// The direct-connection statistics of the running host: counts, paths, stable addresses.
util::Json direct_stats(App& a);
// The firewall view; the settings give "asked" and "lastMode".
util::Json fw_view(App& a, const settings::Settings& s);
// The update view; the settings give "every".
util::Json upd_view(App& a, const settings::Settings& s);
// The status of each saved home, in the order of the "hosts" setting.
util::Json home_snapshot(App& a);
// The home's shares with their grants and statistics.
util::Json shares_view(App& a);
// The transfer queue, newest first.
util::Json transfer_snapshot(App& a);
// The chat threads and the number of unread incoming messages.
struct ChatView {
  util::Json threads = util::Json::array();
  std::int64_t unread = 0;
};
ChatView chat_threads(App& a);
// Received files of the last 24 hours.
std::int64_t recv_count(App& a);
// The effective download folder: the setting when set, else "Kitebarrow" in the user's
// Downloads folder, or the older "Fernhold" there when only that one exists.
std::string download_dir(const settings::Settings& s);

// Checks a relay list text as the node reads it: fields split at blanks, tabs, line
// breaks and commas, each a multiaddr ending in "/p2p/" and the relay's peer id.
Result<void> check_relay_text(std::string_view text);

}  // namespace kb::app
