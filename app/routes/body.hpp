// Reading the text members of a request body: a key matches exactly or else without
// regard to letter case, and unknown keys are ignored.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "app/server/api.hpp"

namespace kb::app {

// Reads the members into their strings; a body that is no JSON object, or a member that
// is no text, fails with "err.send".
Result<void> read_texts(std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> out);

// A body member by name (written in lower case), letter case ignored (an exact match
// first); null when absent.
const util::Json& body_member(const util::Json& body, std::string_view name);

// A body as a JSON object; anything else fails with "err.generic".
Result<util::Json> object_body(std::string_view text);
// The request's body read whole and decoded as `object_body` does.
Task<Result<util::Json>> read_object_body(Request& req);

// The "id" of a body; a body that does not decode gives the empty id.
Task<std::string> body_id(Request& req);

}  // namespace kb::app
