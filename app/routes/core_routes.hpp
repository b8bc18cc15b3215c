// The local API's own routes: liveness, translations, the state and quitting.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The local API's own first rows, in their order:
// "/api/ping": {"ok": "1"}.
// "/api/i18n": the translations of the language named by the query parameter "lang".
// "/api/state": the state; counts as the interface's last poll.
RouteRows core_routes(App& a);

// The local API's last row:
// "/api/quit": {"ok": "1"}, then the application quits after a short delay.
RouteRows quit_routes(App& a);

}  // namespace kb::app
