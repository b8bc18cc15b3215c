// Browsing a paired home through the local API: refreshing and renaming homes, folder
// pages, new folders, thumbnails through the memory cache, and files streamed to the
// browser. Share-client failures answer with their share error code.
#pragma once

#include <string>
#include <string_view>

#include "app/server/api.hpp"

namespace kb::app {

class App;

// "/api/homes/refresh" {"id"}: checks that home now (every home when empty); the state.
Handler homes_refresh_route(App& a);
// "/api/homes/rename" {"id", "name"}: the cleaned name when it holds more than blanks; the state.
Handler homes_rename_route(App& a);
// "/api/ls" ?h, s, p, cursor, sort, q, limit: {"entries", "next", "total"}.
Handler ls_route(App& a);
// "/api/mkdir" {"h", "s", "dir", "name"}: {"name"} as the home made it.
Handler mkdir_route(App& a);
// "/api/thumb" ?h, s, p, v: JPEG bytes, or a plain 404 "no thumbnail".
Handler thumb_route(App& a);
// "/api/file" ?h, s, p: the file's bytes, streamed.
Handler file_route(App& a);

// The Content-Type "/api/file" serves for the type the home reported: anything a browser
// could run as a page or script becomes "application/octet-stream", and text is served
// as plain text. Letter case does not matter.
std::string served_type(std::string_view mime);
// "inline; filename*=UTF-8''" and the escaped last element of the share path.
std::string inline_disposition(std::string_view path);

}  // namespace kb::app
