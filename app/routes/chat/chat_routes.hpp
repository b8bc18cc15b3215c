// The chat routes of the local API: marking conversations read and replying to a peer.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/messages/read" {"peer"}: marks the peer's received messages read (every peer's
// when empty) and answers the state.
Handler messages_read_route(App& a);
// "/api/messages/reply" {"peer", "text"}: sends the reply and stores it with its outcome;
// answers {"reply", "state"}.
Handler messages_reply_route(App& a);

}  // namespace kb::app
