// Reading JSON objects into records field by field, the way the settings file and the
// settings request are read: a key matches a field exactly or else without regard to
// letter case, later keys win, and a value of the wrong JSON type is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/text/json.hpp"

namespace kb::settings::detail {

using util::Json;

// One known key, what to do with its value, and what a null does (nothing when
// `reset` is empty, as for a plain value; an optional one is reset).
struct Field {
  std::string_view name;
  std::function<Result<void>(const Json&)> read;
  std::function<void()> reset = {};
};

// Hands each member of `object` to its field; members without a field are ignored. A
// null object reads as an empty one.
Result<void> read_fields(const Json& object, std::span<const Field> fields, std::string_view record);

Result<std::string> as_text(const Json& v, std::string_view field);
Result<bool> as_bool(const Json& v, std::string_view field);
Result<std::int64_t> as_int(const Json& v, std::string_view field);

// "number", "string", ... as a decoder names a JSON value's type.
std::string_view json_type(const Json& v);

// A field that stores what `as` (as_text, as_bool, as_int) makes of its value in `dst`.
template <class T, class As>
Field field(std::string_view name, T& dst, As as) {
  return {name, [name, &dst, as](const Json& v) -> Result<void> {
            auto got = as(v, name);
            if (!got) return std::unexpected(got.error());
            dst = std::move(*got);
            return {};
          }};
}

}  // namespace kb::settings::detail
