// Control of device shares from this computer's page: "/api/ctl" reads or changes a
// device through its driver (this computer's own, or a home's over the peer link),
// "/api/ctl/cfg" stores a driver's settings.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The control rows, in their order:
// "/api/ctl" {"h", "s", "cmd"}: the device's state, from this computer's own driver or,
// with a home id, from that home over the peer link. The command goes on as written and
// the state comes back as the device's driver wrote it.
// "/api/ctl/login" {"s", "user", "pass", "flow", "code"}: one step of the sign-in to the
// Home Assistant server of an own "ha" share, within 30 s.
// "/api/ctl/logout" {"s"}: signs an own device share out of its server, within 10 s.
// "/api/ctl/cfg" {"s", "cfg"}: sets (or, with an empty value, removes) driver settings;
// keys over 32 bytes and values over 4,096 bytes are left unchanged.
RouteRows ctl_routes(App& a);

}  // namespace kb::app
