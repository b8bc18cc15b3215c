// The routes of a home's paired devices: removing one, and acknowledging its notice.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/devices/remove" {"id"}: unpairs the device and drops its notices.
Handler devices_remove_route(App& a);
// "/api/devices/ack" {"id"}: drops the device's notices.
Handler devices_ack_route(App& a);

}  // namespace kb::app
