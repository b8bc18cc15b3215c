// Sending a file to a paired home through the local API.
#pragma once

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/send/file": a multipart upload, spooled to disk, then sent to a paired home.
Handler send_file_route(App& a);

}  // namespace kb::app
