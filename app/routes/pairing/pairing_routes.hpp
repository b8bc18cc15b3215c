// The pairing routes: the pairing window of a home, and the pending link and its
// confirmation on a remote device.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows of the pairing window, in their order:
// "/api/pairing/start": opens the pairing window; "err.sharingoff" when sharing is off.
// "/api/pairing/stop": ends the pairing window.
// "/api/pairing/email" {"to", "lang"}: has the pairing link mailed; {"sent", "to", "state"}.
// "/api/pairing/qr.png": the pairing link as a PNG image.
RouteRows pairing_routes(App& a);

// The rows of the pending link on a remote device, in their order:
// "/api/pair/incoming" {"link"}: the link becomes the pending link.
// "/api/pair/dismiss": clears the pending link.
// "/api/pair/confirm" {"link", "name"}: pairs and saves the home; the state answers with
// "justPaired".
RouteRows pair_link_routes(App& a);

}  // namespace kb::app
