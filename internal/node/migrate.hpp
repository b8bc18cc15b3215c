// Filling a new data folder once from the folder of the former product.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::node {

inline constexpr std::string_view kMigratedMarker = ".migrated-from-Fernhold";

// Copies `old_dir` into `new_dir` when `old_dir` is a folder and nothing exists at `new_dir`
// (and both are given and differ); gives whether it did. The copy is built in
// "<new_dir>.migrating" (folders 0700, regular files 0600, links and special files left
// out) and renamed into place; on any failure the staging folder is removed, so no new
// folder is left behind. The new folder then holds the marker file with the old path
// and a line break. The old folder is not changed.
Result<bool> migrate_data_dir(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

}  // namespace kb::node
