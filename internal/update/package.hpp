// The update's files: the manifest fetch, the package download, the program file taken
// out of the package, its swap for the running executable, and the leftovers' removal.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "internal/update/manifest.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::update {

inline constexpr std::chrono::seconds kManifestLimit{20};
inline constexpr std::chrono::minutes kDownloadLimit{15};
inline constexpr std::int64_t kMaxProgramBytes = 209'715'200;

// GETs the manifest at `url` and checks it (parse), and its package address.
Task<Result<Manifest>> fetch(std::string url, std::string key, std::string platform, std::string channel,
                             bool allow_http);

using Progress = std::function<void(std::int64_t so_far, std::int64_t size)>;
// Streams the package to `path` (0600), checking its size while reading and its SHA-256
// at the end; the file is removed on every failure.
Task<Result<void>> download(Manifest m, std::filesystem::path path, bool allow_http, Progress progress);

// Writes the archive's last entry named exactly m.inner to `out` (0700) and checks its
// SHA-256; `out` is removed on every failure. Blocks.
Result<void> extract_inner(const std::filesystem::path& package, const Manifest& m, const std::filesystem::path& out);

// The file operations of the swap; tests make any of them fail.
struct FileOps {
  std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> link;
  std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(const std::filesystem::path&)> remove;
  std::function<void(const std::filesystem::path& dir)> sync_dir;
};
FileOps system_file_ops();

// Identity of a swap failure whose rollback failed too: the old program is not back.
extern const Error kNotRestored;

// Puts `new_file` in place of `exe` and keeps the old program as exe+".old". The old
// program is hard-linked to ".old" and the new one renamed over it, so the executable
// exists at every moment; where the link is refused, the running program is renamed to
// ".old" first. On failure the old program is put back. Blocks.
Result<void> swap(const std::filesystem::path& exe, const std::filesystem::path& new_file,
                  const FileOps& ops = system_file_ops());
// Puts exe+".old" back in place of exe in one rename.
Result<void> rollback(const std::filesystem::path& exe, const FileOps& ops = system_file_ops());

// exe+".old", exe+".new" and the package beside exe, in this order, each tried up to 20
// rounds with `pause` (500 ms) between. Never fails; blocks.
void cleanup_old(const std::filesystem::path& exe, const std::function<void()>& pause);
// The same three paths.
std::vector<std::filesystem::path> leftovers(const std::filesystem::path& exe);
// One attempt at a leftover: true when it is gone (or was never there).
bool remove_leftover(const std::filesystem::path& file);

}  // namespace kb::update
