// The settings route of the local API.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/settings": applies the body to the settings, starts or stops sharing when it
// named a role, and answers the state.
Handler settings_route(App& a);

}  // namespace kb::app
