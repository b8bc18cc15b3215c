// Sharing as a home: the routes that start and stop it.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows that start and stop sharing as a home, in their order:
// "/api/host/start": starts sharing and remembers it; "err.sharingoff" when it cannot.
// "/api/host/stop": stops sharing and remembers it.
RouteRows host_routes(App& a);

}  // namespace kb::app
