// The home's routes of its shares, grants, inbox switches, receive and download folders
// and received files.
#pragma once

#include <optional>
#include <string_view>

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The handler of one of these paths: "/api/recv/set", "/api/downloads/set",
// "/api/shares/add", "/api/shares/pick", "/api/shares/add-device", "/api/shares/remove",
// "/api/shares/rename", "/api/shares/open", "/api/grants", "/api/devices/inbox",
// "/api/received", "/api/received/reveal"; nullopt for any other path.
std::optional<Handler> share_route(App& a, std::string_view path);

}  // namespace kb::app
