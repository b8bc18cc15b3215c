// The manifest's JSON as the signature sees it: one decoder that keeps numbers as their
// decimal text and the last of duplicate members, and the canonical writer over what it
// decoded, so the signed text and the fields read come from the same object.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace kb::update {

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool flag = false;
  std::string text;  // a number's decimal text as written, or a string's decoded value
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;  // byte order; a later duplicate replaces
};

// Decodes the first JSON value of `data` (what follows it is not looked at). Invalid
// UTF-8 inside strings becomes U+FFFD, as do lone surrogate escapes.
Result<JsonValue> decode_first_value(std::string_view data);

// The canonical text: compact, members in byte order at every level, numbers as their
// text, strings re-escaped by the fixed rules; the top-level member "sig" left out.
Result<std::string> canonical(const JsonValue& manifest);

}  // namespace kb::update
