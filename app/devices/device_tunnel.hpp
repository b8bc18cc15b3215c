// A home's device as the local proxies reach it from a remote device: a tunnel through
// that home, seen as a proxy connection.
#pragma once

#include "app/app.hpp"

namespace kb::app {

// The application's default device tunnel: opens one through `n` (which outlives every
// call). Cancelling `c` ends the attempt.
DeviceTunnel node_device_tunnel(node::Node& n);

}  // namespace kb::app
