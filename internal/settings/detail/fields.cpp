#include "internal/settings/detail/fields.hpp"

#include <limits>

namespace kb::settings::detail {

namespace {

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Field* find_field(std::span<const Field> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.name == key) return &f;
  }
  for (const auto& f : fields) {
    if (equal_fold(f.name, key)) return &f;
  }
  return nullptr;
}

Error type_error(const Json& v, std::string_view field, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += json_type(v);
  msg += " into field \"";
  msg += field;
  msg += "\" of type ";
  msg += type;
  return Error(std::move(msg));
}

}  // namespace

std::string_view json_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

Result<void> read_fields(const Json& object, std::span<const Field> fields, std::string_view record) {
  if (object.is_null()) return {};
  if (!object.is_object()) {
    return fail("json: cannot unmarshal " + std::string(json_type(object)) + " into " + std::string(record));
  }
  for (const auto& [key, value] : object.items()) {
    const Field* f = find_field(fields, key);
    if (!f) continue;
    if (value.is_null()) {
      if (f->reset) f->reset();
      continue;
    }
    if (auto r = f->read(value); !r) return r;
  }
  return {};
}

Result<std::string> as_text(const Json& v, std::string_view field) {
  if (!v.is_string()) return fail(type_error(v, field, "string"));
  return v.get<std::string>();
}

Result<bool> as_bool(const Json& v, std::string_view field) {
  if (!v.is_boolean()) return fail(type_error(v, field, "bool"));
  return v.get<bool>();
}

Result<std::int64_t> as_int(const Json& v, std::string_view field) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return fail(type_error(v, field, "integer"));
}

}  // namespace kb::settings::detail
