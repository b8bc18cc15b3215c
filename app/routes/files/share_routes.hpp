// The home's routes of its shares, grants, inbox switches, receive and download folders
// and received files.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows of these paths, in this order: "/api/recv/set", "/api/downloads/set",
// "/api/shares/add", "/api/shares/pick", "/api/shares/add-device", "/api/shares/remove",
// "/api/shares/rename", "/api/shares/open", "/api/grants", "/api/devices/inbox",
// "/api/received", "/api/received/reveal".
RouteRows share_routes(App& a);

}  // namespace kb::app
