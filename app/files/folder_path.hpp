// Checking a folder path that the user typed or pasted: it must be absolute, it is
// cleaned lexically, and it must name a folder (made on request).
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::app {

// Trims blanks, then double quotes at both ends, then blanks again. Fails with "empty",
// "invalid" (a NUL character), "not absolute" (not beginning with "/"), "not a folder",
// or the system's error of the look-up. With `create`, a missing folder is made with its
// parents (each made folder 0755); without it, the missing path is the look-up's error.
// Gives the cleaned path: no ".", "..", repeated or trailing separators.
Result<std::string> check_folder_path(std::string_view text, bool create);

}  // namespace kb::app
