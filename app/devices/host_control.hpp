// Control of this computer's own device shares: the one path from a request to a
// device's driver, whether the request came from this computer's page or from a paired
// device over the peer link (the node calls the function installed by `install_host_control`).
#pragma once

#include <string>

#include "internal/ctl/model.hpp"
#include "internal/node/control.hpp"
#include "internal/node/shares/share.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/error.hpp"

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

// Makes `host_control` the node's control function, so that paired devices are served
// from then on; `a` outlives its node's calls.
void install_host_control(App& a);

}  // namespace kb::app
