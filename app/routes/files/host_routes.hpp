// Sharing as a home: the routes that start and stop it.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/host/start": starts sharing and remembers it; "err.sharingoff" when it cannot.
Handler host_start_route(App& a);
// "/api/host/stop": stops sharing and remembers it.
Handler host_stop_route(App& a);

}  // namespace kb::app
