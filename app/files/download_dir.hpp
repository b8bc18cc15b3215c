// Where downloads go when the user chose no folder.
#pragma once

#include <string>

#include "internal/settings/settings.hpp"

namespace kb::app {

// The effective download folder: the setting when set, else "Kitebarrow" in the user's
// Downloads folder, or the older "Fernhold" there when only that one exists.
std::string download_dir(const settings::Settings& s);

}  // namespace kb::app
