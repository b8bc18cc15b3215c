// The routes of a home's paired devices: removing one, and acknowledging its notice.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows of the paired devices, in their order:
// "/api/devices/remove" {"id"}: unpairs the device and drops its notices.
// "/api/devices/ack" {"id"}: drops the device's notices.
RouteRows device_routes(App& a);

}  // namespace kb::app
