#include "internal/settings/request.hpp"

#include <array>

#include "internal/i18n/i18n.hpp"
#include "internal/settings/detail/fields.hpp"

namespace kb::settings {

using detail::Field;
using detail::Json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value in `body`, as a stream decoder reads one value and
// leaves the rest. An unfinished value gives everything, so the parser reports it.
std::string_view first_value(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && is_space(body[i])) ++i;
  const std::size_t start = i;
  if (i == body.size()) return {};
  const char c = body[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_text = false;
    for (; i < body.size(); ++i) {
      const char x = body[i];
      if (in_text) {
        if (x == '\\')
          ++i;
        else if (x == '"') {
          in_text = false;
          if (depth == 0) return body.substr(start, i + 1 - start);
        }
      } else if (x == '"') {
        in_text = true;
      } else if (x == '{' || x == '[') {
        ++depth;
      } else if (x == '}' || x == ']') {
        if (--depth == 0) return body.substr(start, i + 1 - start);
      }
    }
    return body.substr(start);
  }
  while (i < body.size() && !is_space(body[i]) && body[i] != ',' && body[i] != ']' && body[i] != '}') ++i;
  return body.substr(start, i - start);
}

template <class T>
Field optional_field(std::string_view name, std::optional<T>& out) {
  return {name,
          [name, &out](const Json& v) -> Result<void> {
            Result<T> r;
            if constexpr (std::is_same_v<T, std::string>)
              r = detail::as_text(v, name);
            else if constexpr (std::is_same_v<T, bool>)
              r = detail::as_bool(v, name);
            else
              r = detail::as_int(v, name);
            if (!r) return fail(r.error());
            out = std::move(*r);
            return {};
          },
          [&out] { out.reset(); }};
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

Result<Request> decode_request(std::string_view body) {
  const std::string_view value = first_value(body);
  if (value.empty()) return fail("EOF");
  auto doc = util::parse_json(value);
  if (!doc) return fail(doc.error());
  Request req;
  const std::array fields{
      optional_field("role", req.role),
      optional_field("lang", req.lang),
      optional_field("deviceName", req.device_name),
      optional_field("maxFileMB", req.max_file_mb),
      optional_field("theme", req.theme),
      optional_field("view", req.view),
      optional_field("sort", req.sort),
      optional_field("setupDone", req.setup_done),
      optional_field("relays", req.relays),
      optional_field("updateEvery", req.update_every),
  };
  if (auto r = detail::read_fields(*doc, fields, "settings request"); !r) return fail(r.error());
  return req;
}

std::expected<Applied, Refusal> apply_request(Store& store, const Request& req, const RequestHooks& hooks) {
  if (req.update_every) set_update_every(store, *req.update_every);
  if (req.relays && hooks.check_relays) {
    if (auto r = hooks.check_relays(*req.relays); !r) return std::unexpected(Refusal{"err.relayaddr", r.error()});
  }
  auto saved = store.update([&](Settings& s) {
    if (req.relays) s.relays = trim(*req.relays);
    if (req.role && (*req.role == "host" || *req.role == "remote")) {
      s.role = *req.role;
      if (s.role == "host") s.host_on = true;
    }
    if (req.lang && i18n::is_language(*req.lang)) s.lang = *req.lang;
    if (req.device_name) {
      s.device_name = hooks.clean_device_name ? hooks.clean_device_name(*req.device_name) : *req.device_name;
    }
    if (req.theme && (req.theme->empty() || *req.theme == "light" || *req.theme == "dark")) s.theme = *req.theme;
    if (req.view && (*req.view == "grid" || *req.view == "list")) s.view = *req.view;
    if (req.sort && req.sort->size() < 20) s.sort = *req.sort;
    if (req.setup_done) s.setup_done = *req.setup_done;
    if (req.max_file_mb && is_max_file_option(*req.max_file_mb)) s.max_file_mb = *req.max_file_mb;
  });
  if (!saved) return std::unexpected(Refusal{"err.send", saved.error()});
  return Applied{req.role.has_value()};
}

std::expected<Applied, Refusal> apply_request_body(Store& store, std::string_view body, const RequestHooks& hooks) {
  auto req = decode_request(body);
  if (!req) return std::unexpected(Refusal{"err.send", req.error()});
  return apply_request(store, *req, hooks);
}

}  // namespace kb::settings
