// The environment as the platform layer reads it, and the answers that depend on it
// alone: the data folder base, the interface language and programs found in PATH.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kb::winutil {

// Looks up one environment variable; nullopt when it is not set.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The environment of this process.
Env process_env();

// Where the data folder lives: APPDATA when set, else XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share; empty when none of them can be told.
std::filesystem::path data_base_from(const Env& env);

// The per-user data folder of the desktop (XDG_DATA_HOME, else ~/.local/share), which
// holds the link handler's desktop file whatever APPDATA says; empty when unknown.
std::filesystem::path xdg_data_home(const Env& env);

// The user's interface language as a lower-case code such as "fi": the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty, cut before its territory,
// codeset or modifier ("sv_FI.UTF-8@euro" gives "sv"). "C", "POSIX" and anything that
// is not a language code give an empty text.
std::string language_from(const Env& env);

// The absolute path of an executable file `name` in one of PATH's absolute folders
// (relative and empty entries are skipped); nullopt when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name, const Env& env);

}  // namespace kb::winutil
