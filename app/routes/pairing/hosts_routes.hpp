// The routes of the homes a remote device has saved: selecting and removing one.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/hosts/select" {"id"}: the id becomes the selected home, saved or not.
Handler hosts_select_route(App& a);
// "/api/hosts/remove" {"id"}: forgets the home; the first remaining one is selected
// when it was the selected one.
Handler hosts_remove_route(App& a);

}  // namespace kb::app
