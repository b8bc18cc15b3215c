// Reading the members of the share protocol's JSON records: a key matches exactly, else
// the first member equal to it without regard to letter case; null reads as absent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

// The member `key` of the object `j`, or null.
const util::Json* json_field(const util::Json& j, std::string_view key);

// Each leaves `out` as it is when the member is absent or null and fails on a value of
// another type (a number with a fraction where an integer belongs included).
Result<void> json_text(const util::Json& j, std::string_view key, std::string& out);
Result<void> json_int(const util::Json& j, std::string_view key, std::int64_t& out);
Result<void> json_bool(const util::Json& j, std::string_view key, bool& out);

}  // namespace kb::node
