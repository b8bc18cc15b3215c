// Disk helpers of the node: free space and copying one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "internal/util/error.hpp"

namespace kb::node {

// Bytes free for this user on the volume that holds `path`, or -1 when unknown.
std::int64_t free_bytes(const std::filesystem::path& path);

// Writes all of `data` to `fd`, going on after short writes and interruptions; false on
// the first failure.
bool write_all(int fd, std::span<const std::uint8_t> data);

// Copies one regular file; `dst` is created or truncated with mode 0600 (a symbolic
// link there is refused). A copy that fails part-way removes `dst`.
Result<void> copy_file(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace kb::node
