// The pairing routes: the pairing window of a home, and the pending link and its
// confirmation on a remote device.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/pairing/start": opens the pairing window; "err.sharingoff" when sharing is off.
Handler pairing_start_route(App& a);
// "/api/pairing/stop": ends the pairing window.
Handler pairing_stop_route(App& a);
// "/api/pairing/email" {"to", "lang"}: has the pairing link mailed; {"sent", "to", "state"}.
Handler pairing_email_route(App& a);
// "/api/pair/incoming" {"link"}: the link becomes the pending link.
Handler pair_incoming_route(App& a);
// "/api/pair/dismiss": clears the pending link.
Handler pair_dismiss_route(App& a);
// "/api/pair/confirm" {"link", "name"}: pairs and saves the home; the state answers with
// "justPaired".
Handler pair_confirm_route(App& a);

}  // namespace kb::app
