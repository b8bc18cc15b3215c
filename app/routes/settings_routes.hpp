// The settings route of the local API.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The settings row, in their order:
// "/api/settings": applies the body to the settings, starts or stops sharing when it
// named a role, and answers the state.
RouteRows settings_routes(App& a);

}  // namespace kb::app
