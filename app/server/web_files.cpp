#include "app/server/web_files.hpp"

#include <array>
#include <utility>

#include "app/server/api.hpp"

namespace kb::app {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
}};

// The page runs only its own script file: no inline script or handler, nothing from
// elsewhere. Inline styles stay allowed for the markup's style attributes; pictures may
// also come from data: addresses and from the device proxies on this computer.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: http://127.0.0.1:*; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::string_view content_type(std::string_view name) {
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string_view> web_file(std::string_view name) {
  for (const auto& f : detail::embedded_web()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

RequestHandler handle_index(std::string token) {
  return [token = std::move(token)](Request& req, Response& res) -> Task<void> {
    res.set("Content-Security-Policy", std::string(kPagePolicy));
    res.set("Referrer-Policy", "no-referrer");
    if (req.path == "/" || req.path == "/index.html") {
      const bool allowed = token_ok(req, token);
      const auto page = web_file(allowed ? "index.html" : "forbidden.html");
      if (!page) {
        res.text(404, "404 page not found");
        co_return;
      }
      std::string body(*page);
      if (!allowed) {
        res.status = 403;
      } else if (auto at = body.find("{{TOKEN}}"); at != std::string::npos) {
        body.replace(at, 9, token);
      }
      res.set("Content-Type", "text/html; charset=utf-8");
      res.set("Cache-Control", "no-store");
      res.body = std::move(body);
      co_return;
    }
    const std::string_view name = std::string_view(req.path).substr(1);
    const auto file = name.empty() ? std::nullopt : web_file(name);
    if (!file) {
      res.text(404, "404 page not found");
      co_return;
    }
    res.set("Content-Type", std::string(content_type(name)));
    // Checked again at every load, so that an updated program never runs an old script.
    res.set("Cache-Control", "no-cache");
    res.body = std::string(*file);
  };
}

}  // namespace kb::app
