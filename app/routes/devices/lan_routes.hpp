// The network scan routes of the local API: "/api/lan/scan" lists the devices of the
// home network for the network page; "/api/ctl/rescan" follows device shares that moved
// to another address.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/homes/home_net.hpp"
#include "app/server/api.hpp"
#include "internal/lan/device.hpp"
#include "internal/node/shares/share.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::app {

class App;

// One scan ending by `deadline`, with multicast sources listening for `listen`.
using LanScan = std::function<Task<std::vector<lan::Device>>(Clock::time_point deadline, Clock::duration listen)>;

// The scan of the local networks with the app's worker pool.
LanScan app_lan_scan(App& a);

// "/api/lan/scan": {"devices": [...]} without this installation, each row with "paired".
// Never fails; each call logs one "ev.lanscan" event. `scan` unset: app_lan_scan.
Handler lan_scan_route(App& a, LanScan scan = {});
// The network page's row: "/api/lan/scan" with the app's scan.
RouteRows lan_routes(App& a);

// The rows of the answer: the devices in their order without `own_id`, "paired" true for
// those whose peer id is one of `paired`.
util::Json lan_scan_rows(const std::vector<lan::Device>& found, const std::string& own_id,
                         const std::vector<std::string>& paired);

// "/api/ctl/rescan": {"other", "moved"}. At home, with a network, a scan runs; then each
// device share moves to the one address where the kernel's ARP table shows the MAC
// recorded for it (a MAC a device announces about itself never moves a share). Each
// move is logged. `scan` unset: app_lan_scan.
Handler ctl_rescan_route(App& a, LanScan scan = {});
// The home network's row: "/api/ctl/rescan" with the app's scan.
RouteRows home_net_routes(App& a);

// The moves of a rescan, share id to new address: device shares with a recorded MAC that
// the ARP table (IPv4 to MAC) holds at exactly one address, and not at the share's own.
std::map<std::string, std::string> rescan_moves(const std::vector<node::Share>& shares,
                                                const std::map<std::string, DevNet>& recorded,
                                                const std::map<std::string, std::string>& arp);

}  // namespace kb::app
