#include "app/routes/body.hpp"

#include <vector>

#include "app/errs.hpp"
#include "internal/settings/detail/fields.hpp"
#include "internal/util/text/json.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {

Result<void> read_texts(std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> out) {
  auto j = util::Json::parse(body, nullptr, false);
  if (!j.is_object()) return std::unexpected(uerr("err.send", "invalid request body"));
  std::vector<settings::detail::Field> fields;
  for (const auto& [name, dst] : out) {
    fields.push_back({name, [name, dst](const util::Json& v) -> Result<void> {
                        auto t = settings::detail::as_text(v, name);
                        if (!t) return std::unexpected(uerr("err.send", t.error()));
                        *dst = std::move(*t);
                        return {};
                      }});
  }
  return settings::detail::read_fields(j, fields, "request");
}

const util::Json& body_member(const util::Json& body, std::string_view name) {
  static const util::Json kNull;
  if (auto it = body.find(std::string(name)); it != body.end()) return *it;
  for (const auto& [k, v] : body.items()) {
    if (util::ascii_lower(k) == name) return v;
  }
  return kNull;
}

Result<util::Json> object_body(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j) return fail(uerr("err.generic", j.error()));
  if (!j->is_object()) return fail(uerr("err.generic", "request body must be an object"));
  return std::move(*j);
}

Task<Result<util::Json>> read_object_body(Request& req) {
  auto reading = req.body();
  auto body = co_await std::move(reading);
  if (!body) co_return fail(uerr("err.generic", body.error()));
  co_return object_body(*body);
}

Task<std::string> body_id(Request& req) {
  auto read = req.body();
  auto body = co_await std::move(read);
  std::string id;
  if (body) {
    std::string got;
    if (read_texts(*body, {{"id", &got}})) id = std::move(got);
  }
  co_return id;
}

}  // namespace kb::app
