// Self-update on request: a check of the manifest and the installation of what it offers.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The self-update rows, in their order:
// "/api/update/check": one check inside the request (at once while one runs), then the state.
// "/api/update/apply": the installation on a task of its own; after 150 ms the state,
// which shows how it goes.
RouteRows update_routes(App& a);

}  // namespace kb::app
