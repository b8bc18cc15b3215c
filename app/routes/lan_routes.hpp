// The network scan routes of the local API: "/api/lan/scan" lists the devices of the
// home network for the network page.
#pragma once

#include <functional>
#include <vector>

#include "app/server/api.hpp"
#include "internal/lan/device.hpp"
#include "internal/util/asio.hpp"

namespace kb::app {

class App;

// One scan ending by `deadline`, with multicast sources listening for `listen`.
using LanScan = std::function<Task<std::vector<lan::Device>>(Clock::time_point deadline, Clock::duration listen)>;

// The scan of the local networks with the app's worker pool.
LanScan app_lan_scan(App& a);

// "/api/lan/scan": {"devices": [...]} without this installation, each row with "paired".
// Never fails; each call logs one "ev.lanscan" event. `scan` unset: app_lan_scan.
Handler lan_scan_route(App& a, LanScan scan = {});

// The rows of the answer: the devices in their order without `own_id`, "paired" true for
// those whose peer id is one of `paired`.
util::Json lan_scan_rows(const std::vector<lan::Device>& found, const std::string& own_id,
                         const std::vector<std::string>& paired);

}  // namespace kb::app
