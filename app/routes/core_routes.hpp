// The local API's own routes: liveness, translations, the state and quitting.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/ping": {"ok": "1"}.
Handler ping_route();
// "/api/i18n": the translations of the language named by the query parameter "lang".
Handler i18n_route();
// "/api/state": the state; counts as the interface's last poll.
Handler state_route(App& a);
// "/api/quit": {"ok": "1"}, then the application quits after a short delay.
Handler quit_route(App& a);

}  // namespace kb::app
