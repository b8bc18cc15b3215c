#include "internal/util/sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kb::util {

namespace fs = std::filesystem;

namespace {

Error sys_error(std::string_view op, const fs::path& p, int err) {
  std::string what(op);
  what += ' ';
  what += p.native();
  return Error::from_code(what, std::error_code(err, std::generic_category()));
}

std::unexpected<Error> fail_errno(std::string_view op, const fs::path& p) {
  return std::unexpected(sys_error(op, p, errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close (a late write error) is reported.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("write", p);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens for writing (created or truncated), forces the mode and writes everything.
Result<void> write_to(const fs::path& p, std::string_view data, mode_t mode, bool sync) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail_errno("open", p);
  if (::fchmod(fd.get(), mode) != 0) return fail_errno("chmod", p);
  if (auto r = write_all(fd.get(), data, p); !r) return r;
  if (sync && ::fsync(fd.get()) != 0) return fail_errno("sync", p);
  if (!fd.close()) return fail_errno("close", p);
  return {};
}

// Makes the rename durable. Not every file system can sync a directory, and the new
// content is already safe in its file, so a failure here is not reported.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (auto r = write_to(tmp, data, mode, true); !r) {
    ::unlink(tmp.c_str());  // also a symbolic link found there, never what it points to
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sys_error("rename " + tmp.native(), path, errno);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  sync_dir(path.parent_path());
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> data, mode_t mode) {
  return write_file_atomic(path, as_text(data), mode);
}

void remove_leftover_tmp(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
}

Result<void> write_file(const fs::path& path, std::string_view data, mode_t mode) {
  return write_to(path, data, mode, false);
}

Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> data, mode_t mode) {
  return write_to(path, as_text(data), mode, false);
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno("open", path);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(sys_error("rename " + from.native(), to, errno));
  }
  return {};
}

Result<fs::path> move_aside(const fs::path& path) {
  constexpr int kMaxCopies = 100;
  fs::path target = path;
  target += ".bad";
  for (int n = 1;; ++n) {
    auto moved = rename_noreplace(path, target);
    if (moved) return target;
    if (moved.error().code() != std::errc::file_exists || n > kMaxCopies) return std::unexpected(moved.error());
    target = path;
    target += ".bad." + std::to_string(n);
  }
}

Result<void> make_dir_all(const fs::path& path, mode_t mode) {
  if (path.empty()) return std::unexpected(sys_error("mkdir", path, ENOENT));
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::unexpected(sys_error("mkdir", prefix, ENOTDIR));
    }
    return std::unexpected(sys_error("mkdir", prefix, err));
  }
  return {};
}

}  // namespace kb::util
