// Sending a message or a file to a paired home through the local API.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/send/message" {"id", "text"}: the text to the home `id` (the selected one when
// empty); answers {"reply"}.
Handler send_message_route(App& a);
// "/api/send/file": a multipart upload, spooled to disk, then sent to a paired home.
Handler send_file_route(App& a);

}  // namespace kb::app
