// The routes of the receive folder: open it in the file manager, or choose another.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows of the receive folder, in their order:
// "/api/recv/open": the receive folder, created when missing, in the file manager.
// "/api/recv/browse": the folder picker; a chosen folder becomes the receive folder.
RouteRows recv_routes(App& a);

}  // namespace kb::app
