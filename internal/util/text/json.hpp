// JSON as the program writes and reads it: objects keep their keys in insertion order,
// and the text comes out as Go's encoding/json writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/util/error.hpp"

namespace kb::util {

// Objects keep insertion order; a caller that needs sorted keys inserts them sorted.
using Json = nlohmann::ordered_json;

// Text escaping (both forms): '"', '\\' and \b \f \n \r \t as short escapes, other
// control characters as \u00XX, "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028
// and U+2029 escaped, other non-ASCII kept as UTF-8, each invalid UTF-8 byte as \ufffd.
// Integers in decimal; other numbers in their shortest form, with an exponent below
// 1e-6 and from 1e21 on ("1e-7", "1e+21"); NaN and infinities as null.

// Indented with `indent` blanks per level, one member per line, empty arrays and
// objects as [] and {}, no line break at the end.
std::string dump_indent(const Json& value, int indent = 2);
// Without any white space.
std::string dump_compact(const Json& value);

// Parses exactly one JSON value (white space around it allowed). Invalid UTF-8 inside
// texts becomes U+FFFD; nesting deeper than 10000 levels is refused. Never throws.
Result<Json> parse_json(std::string_view text);

// The text of one member's value inside the JSON object `object`, exactly as written
// (no white space around it): the first member named `key`, else the first whose name
// matches it without regard to ASCII letter case. Nothing when `object` is no object or
// has no such member. `object` must be valid JSON (parse it first).
std::optional<std::string_view> raw_member(std::string_view object, std::string_view key);

}  // namespace kb::util
