// Browsing a paired home through the local API: refreshing and renaming homes, folder
// pages, new folders, thumbnails through the memory cache, and files streamed to the
// browser. Share-client failures answer with their share error code.
#pragma once

#include <string>
#include <string_view>

#include "app/server/api.hpp"

namespace kb::app {

class App;

// The rows of browsing a home, in their order:
// "/api/homes/refresh" {"id"}: checks that home now (every home when empty); the state.
// "/api/homes/rename" {"id", "name"}: the cleaned name when it holds more than blanks; the state.
// "/api/ls" ?h, s, p, cursor, sort, q, limit: {"entries", "next", "total"}.
// "/api/mkdir" {"h", "s", "dir", "name"}: {"name"} as the home made it.
// "/api/thumb" ?h, s, p, v: JPEG bytes, or a plain 404 "no thumbnail".
// "/api/file" ?h, s, p: the file's bytes, streamed.
RouteRows browse_routes(App& a);

// The Content-Type "/api/file" serves for the type the home reported: anything a browser
// could run as a page or script becomes "application/octet-stream", and text is served
// as plain text. Letter case does not matter.
std::string served_type(std::string_view mime);
// "inline; filename*=UTF-8''" and the escaped last element of the share path.
std::string inline_disposition(std::string_view path);

}  // namespace kb::app
