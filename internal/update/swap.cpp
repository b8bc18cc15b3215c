#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "internal/update/package.hpp"
#include "internal/util/text/format.hpp"

namespace kb::update {
namespace {

constexpr int kCleanupRounds = 20;

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  return p.string() + std::string(suffix);
}

Result<void> errno_result(int rc, std::string_view what, const std::filesystem::path& from,
                          const std::filesystem::path& to) {
  if (rc == 0) return {};
  return fail(
      Error::from_code(util::sprintf("%s %s %s", what, from, to), std::error_code(errno, std::generic_category())));
}

}  // namespace

const Error kNotRestored = Error::sentinel("old program not restored");

FileOps system_file_ops() {
  FileOps ops;
  ops.link = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return errno_result(::link(from.c_str(), to.c_str()), "link", from, to);
  };
  ops.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return errno_result(::rename(from.c_str(), to.c_str()), "rename", from, to);
  };
  ops.remove = [](const std::filesystem::path& p) { ::unlink(p.c_str()); };
  ops.sync_dir = [](const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
  };
  return ops;
}

Result<void> swap(const std::filesystem::path& exe, const std::filesystem::path& new_file, const FileOps& ops) {
  const auto old = with_suffix(exe, ".old");
  ops.remove(old);
  if (!ops.link(exe, old)) {
    // No hard links here: the running program moves aside, as on systems without them.
    if (auto moved = ops.rename(exe, old); !moved) {
      return fail(Error::wrap(util::sprintf("cannot rename the running program: %v", moved.error()), moved.error()));
    }
  }
  if (auto placed = ops.rename(new_file, exe); !placed) {
    auto e = Error::wrap(util::sprintf("cannot put the new program in place: %v", placed.error()), placed.error());
    if (auto back = rollback(exe, ops); !back) {
      e = Error::wrap(util::sprintf("%s; %v", e.message(), back.error()), kNotRestored);
    }
    return fail(e);
  }
  ops.sync_dir(exe.parent_path());
  return {};
}

Result<void> rollback(const std::filesystem::path& exe, const FileOps& ops) {
  auto r = ops.rename(with_suffix(exe, ".old"), exe);
  if (r) ops.sync_dir(exe.parent_path());
  return r;
}

bool remove_leftover(const std::filesystem::path& file) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(file, ec);
  if (ec) return true;
  return std::filesystem::remove(file, ec) && !ec;
}

std::vector<std::filesystem::path> leftovers(const std::filesystem::path& exe) {
  return {with_suffix(exe, ".old"), with_suffix(exe, ".new"), exe.parent_path() / std::string(kPackageName)};
}

void cleanup_old(const std::filesystem::path& exe, const std::function<void()>& pause) {
  for (const auto& file : leftovers(exe)) {
    for (int round = 0; round < kCleanupRounds; ++round) {
      if (remove_leftover(file)) break;
      if (round < kCleanupRounds - 1) pause();
    }
  }
}

}  // namespace kb::update
