// The web interface built into the program, and the handler that serves it: the page
// "/" (also "/index.html") with the UI token filled in, and the other files as they are.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/server/http.hpp"

namespace kb::app {

namespace detail {
struct EmbeddedFile {
  std::string_view name;  // path below web/, "index.html"
  std::string_view data;
};
std::span<const EmbeddedFile> embedded_web();
}  // namespace detail

// The bytes of a file of the web folder ("index.html", "app.js"), when there is one.
std::optional<std::string_view> web_file(std::string_view name);

// The page needs the token like every API route (in the header or the query "t"), since
// it carries the token itself; the first "{{TOKEN}}" of the page is replaced by it. Without
// the token the answer is 403 with "forbidden.html", whose script brings a reloaded tab
// back with the token it kept (the page drops the token from its address). Other
// paths are files of the web folder, without a token, or 404. Every answer carries the
// page's Content-Security-Policy and "Referrer-Policy: no-referrer"; the page is not
// stored ("no-store"), the other files are revalidated ("no-cache").
RequestHandler handle_index(std::string token);

}  // namespace kb::app
