// The chat routes of the local API: marking conversations read and replying to a peer.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The chat rows, in their order:
// "/api/messages/read" {"peer"}: marks the peer's received messages read (every peer's
// when empty) and answers the state.
// "/api/messages/reply" {"peer", "text"}: sends the reply and stores it with its outcome;
// answers {"reply", "state"}.
RouteRows chat_routes(App& a);

}  // namespace kb::app
