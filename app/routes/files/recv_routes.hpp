// The routes of the receive folder: open it in the file manager, or choose another.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/recv/open": the receive folder, created when missing, in the file manager.
Handler recv_open_route(App& a);
// "/api/recv/browse": the folder picker; a chosen folder becomes the receive folder.
Handler recv_browse_route(App& a);

}  // namespace kb::app
