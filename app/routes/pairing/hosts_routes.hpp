// The routes of the homes a remote device has saved: selecting and removing one.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows of the saved homes, in their order:
// "/api/hosts/select" {"id"}: the id becomes the selected home, saved or not.
// "/api/hosts/remove" {"id"}: forgets the home; the first remaining one is selected
// when it was the selected one.
RouteRows hosts_routes(App& a);

}  // namespace kb::app
