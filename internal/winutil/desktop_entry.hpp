// The per-user link handler for "fernhold://" links: a desktop entry whose Exec line
// starts the program with the link, registered as the handler of its scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::winutil {

inline constexpr std::string_view kDesktopFileName = "kitebarrow-fernhold.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/fernhold";

// The command that starts `exe` with a link, as start-up compares it with
// registered_command: the path in double quotes, a blank and "%1" in double quotes.
std::string protocol_command(std::string_view exe);

// The desktop entry text for `exe`. The path must be absolute UTF-8 without control
// characters; it is quoted and escaped, so blanks, quotes, "$", "`", "\" and "%" in it
// reach the program unchanged.
Result<std::string> desktop_entry(std::string_view exe);

// The program that a desktop entry's Exec line starts, when that line is exactly the
// program followed by the link ("%u"); nullopt for anything else.
std::optional<std::string> desktop_entry_program(std::string_view entry);

}  // namespace kb::winutil
