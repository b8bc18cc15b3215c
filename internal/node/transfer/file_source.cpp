#include "internal/node/transfer/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kb::node {

namespace {

Error errno_error(std::string_view what, int err) {
  return Error::from_code(what, std::error_code(err, std::generic_category()));
}

}  // namespace

Result<std::int64_t> FileSource::seek(std::int64_t, int) { return fail("source cannot seek"); }

Result<std::unique_ptr<FdSource>> FdSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_error("open " + path.string(), errno));
  auto src = std::make_unique<FdSource>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path.string() + ": not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return src;
}

FdSource::~FdSource() {
  if (fd_ >= 0) ::close(fd_);
}

Task<Result<std::size_t>> FdSource::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) co_return static_cast<std::size_t>(n);
    if (n == 0) co_return fail(p2p::ErrEof);
    if (errno != EINTR) co_return fail(errno_error("read", errno));
  }
}

Result<std::int64_t> FdSource::seek(std::int64_t offset, int whence) {
  const off_t at = ::lseek(fd_, offset, whence);
  if (at < 0) return fail(errno_error("seek", errno));
  return static_cast<std::int64_t>(at);
}

std::int64_t FdSource::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace kb::node
