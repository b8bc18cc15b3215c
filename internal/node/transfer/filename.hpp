// File names that come from peers or the user, and placing finished files under a free
// name without ever replacing an existing one.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::node {

// The reserved Windows device names, upper case.
inline constexpr std::array<std::string_view, 24> reserved_names{
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "LPT1", "LPT2",   "LPT3",    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_reserved_name(std::string_view upper);
// Whether the part of a name before its first dot, blanks trimmed and in upper case, is
// a reserved device name.
bool is_reserved_stem(std::string_view stem);

// A safe file name, never empty and at most 200 bytes: the last path part only, no
// control, forbidden or invisible direction characters, no leading or trailing dots or
// blanks, reserved device names prefixed with "_", long names cut keeping a short
// extension.
std::string sanitize_file_name(std::string_view name);

// Moves `tmp` into `folder` under the first free one of `name`, "stem (1).ext",
// "stem (2).ext", ... and gives the name used. An existing entry is never replaced.
// `name` must be a plain file name (as sanitize_file_name gives). Fails with "no free
// name" after 10,000 candidates, or with the rename's error; `tmp` then stays.
Result<std::string> rename_unique(const std::filesystem::path& tmp, const std::filesystem::path& folder,
                                  std::string_view name);

// The mutex that serialises picking free names in the node's folders: new folders in
// shares and the final renames of uploads and received files.
std::mutex& name_mutex();

// rename_unique between folders given by descriptors (AT_FDCWD for the working folder):
// moves `from` (relative to `from_dir`) into `to_dir`, with the same candidates, errors
// and lock.
Result<std::string> rename_unique_at(int from_dir, std::string_view from, int to_dir, std::string_view name);

// Removes the partial files of receptions (".incoming-*.part") directly in `folder`;
// failures are ignored.
void cleanup_part_files(const std::filesystem::path& folder);

}  // namespace kb::node
