// Errors with a stable code for the interface (a translation key such as "err.nohost").
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::app {

// Attached to an Error; its message is the detail text.
struct UserErr {
  std::string code;
};

// An error with `code` whose text is `detail`.
Error uerr(std::string_view code, std::string detail);
// An error with `code` whose text is the message of `cause`, which it wraps.
Error uerr(std::string_view code, const Error& cause);

// The code of a UserErr anywhere in the error's chain; empty when there is none.
std::string user_code(const Error& e);

}  // namespace kb::app
