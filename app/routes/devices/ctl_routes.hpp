// Control of this computer's own device shares from its page: "/api/ctl" reads or
// changes a device through its driver, "/api/ctl/cfg" stores a driver's settings. The
// same control function answers paired devices over the peer link.
#pragma once

#include "app/server/api.hpp"
#include "internal/ctl/model.hpp"
#include "internal/node/control.hpp"
#include "internal/node/shares/share.hpp"

namespace kb::app {

class App;

// The control device of a share: a copy of its driver settings (with "https" = "1" for
// the kinds "ha", "hue" and "camera" on a TLS web port, unless set), the web port for
// those kinds, and a saver that writes the driver's keys onto the stored settings.
ctl::Device ctl_device(App& a, const node::Share& s);

// Runs one read (an empty command or "null") or change on a device share within 12 s;
// the command and the state are JSON text. A driver failure comes back as a state whose
// "err" says why, never as an error. Only a command that does not decode fails.
Task<Result<std::string>> host_control(App& a, const node::Share& s, std::string cmd);
node::ControlFunc host_control_func(App& a);

// "/api/ctl" {"h", "s", "cmd"}: the device's state, from this computer's own driver or,
// with a home id, from that home over the peer link. The command goes on as written and
// the state comes back as the device's driver wrote it.
Handler ctl_route(App& a);
// "/api/ctl/login" {"s", "user", "pass", "flow", "code"}: one step of the sign-in to the
// Home Assistant server of an own "ha" share, within 30 s.
Handler ctl_login_route(App& a);
// "/api/ctl/logout" {"s"}: signs an own device share out of its server, within 10 s.
Handler ctl_logout_route(App& a);
// "/api/ctl/cfg" {"s", "cfg"}: sets (or, with an empty value, removes) driver settings;
// keys over 32 bytes and values over 4,096 bytes are left unchanged.
Handler ctl_cfg_route(App& a);

}  // namespace kb::app
