#include "internal/node/transfer/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

namespace kb::node {

namespace {

Error errno_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error::from_code(std::string(what) + " " + path.native(), std::error_code(err, std::generic_category()));
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> copy_bytes(int in, int out, const std::filesystem::path& src, const std::filesystem::path& dst) {
  std::vector<char> buf(128 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read", src, errno));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error("write", dst, errno));
      }
      done += w;
    }
  }
}

}  // namespace

std::int64_t free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return -1;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return bytes > static_cast<unsigned __int128>(kMax) ? kMax : static_cast<std::int64_t>(bytes);
}

Result<void> copy_file(const std::filesystem::path& src, const std::filesystem::path& dst) {
  // Non-blocking, so that a FIFO in place of the file cannot hang the open.
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) return fail(errno_error("open", src, errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(errno_error("stat", src, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(
        Error("copy " + src.native() + ": not a regular file", std::make_error_code(std::errc::invalid_argument)));
  }
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return fail(errno_error("open", dst, errno));
  auto copied = [&]() -> Result<void> {
    if (::fchmod(out.fd, 0600) != 0) return fail(errno_error("chmod", dst, errno));
    if (auto r = copy_bytes(in.fd, out.fd, src, dst); !r) return r;
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return fail(errno_error("close", dst, errno));
    return {};
  }();
  if (!copied) ::unlink(dst.c_str());
  return copied;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kb::node
