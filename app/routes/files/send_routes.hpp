// Sending a message or a file to a paired home through the local API.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows of sending to a home, in their order:
// "/api/send/message" {"id", "text"}: the text to the home `id` (the selected one when
// empty); answers {"reply"}.
// "/api/send/file": a multipart upload, spooled to disk, then sent to a paired home.
RouteRows send_routes(App& a);

}  // namespace kb::app
