// File helpers for the data folder's stores: whole-file reads and writes with explicit
// modes, atomic replacement and renames that never overwrite.
//
// Failures carry the errno value as their code (generic category), so callers test
// e.code() == std::errc::no_such_file_or_directory, std::errc::file_exists, ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::util {

// Writes data to "<path>.tmp" with exactly `mode` (set with fchmod, since an existing
// file keeps its old mode under O_TRUNC), syncs it and renames it over `path`. On
// failure the temporary file is removed and `path` is untouched. A symbolic link at
// "<path>.tmp" is never followed: the write fails and the link is removed.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                               mode_t mode = 0600);

// Removes "<path>.tmp", which only a save cut short (a kill, a power cut) leaves behind.
// Stores call it once at start, before anything writes to them.
void remove_leftover_tmp(const std::filesystem::path& path);

// Writes data in place (created or truncated) and sets exactly `mode`. A symbolic link
// at `path` is refused.
Result<void> write_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);
Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data, mode_t mode = 0600);

Result<std::string> read_file(const std::filesystem::path& path);

// Renames `from` to `to` only when `to` does not exist (renameat2 with
// RENAME_NOREPLACE); otherwise fails with code std::errc::file_exists.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a damaged store file out of the way without replacing an earlier copy: to
// "<path>.bad", or "<path>.bad.N" (N from 1) when that exists. Gives the new path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

// Creates `path` and any missing parents with `mode` (less the umask, as mkdir does).
// An existing directory is fine; an existing non-directory fails with
// std::errc::not_a_directory.
Result<void> make_dir_all(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace kb::util
