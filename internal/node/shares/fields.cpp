#include "internal/node/shares/fields.hpp"

#include <cstdint>

#include "internal/node/shares/share.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {

const util::Json* json_field(const util::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto exact = j.find(std::string(key));
  if (exact != j.end()) return &*exact;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (fold_equal(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<void> json_text(const util::Json& j, std::string_view key, std::string& out) {
  const auto* v = json_field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(util::sprintf("%s: not a text", key));
  out = v->get<std::string>();
  return {};
}

Result<void> json_int(const util::Json& j, std::string_view key, std::int64_t& out) {
  const auto* v = json_field(j, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  return fail(util::sprintf("%s: not an integer", key));
}

Result<void> json_bool(const util::Json& j, std::string_view key, bool& out) {
  const auto* v = json_field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return fail(util::sprintf("%s: not a boolean", key));
  out = v->get<bool>();
  return {};
}

}  // namespace kb::node
