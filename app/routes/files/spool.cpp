#include "app/routes/files/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace kb::app {
namespace {

Error spool_sys_error(std::string_view what) {
  return Error::from_code(what, std::error_code(errno, std::system_category()));
}

Result<void> spool_write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(spool_sys_error("write spool file"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::string_view spool_trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

Result<SpoolFile> create_spool(const std::filesystem::path& dir, std::string_view prefix) {
  std::random_device rd;
  std::mt19937_64 gen((std::uint64_t{rd()} << 32) | rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = dir / (std::string(prefix) + std::to_string(gen() >> 1));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(spool_sys_error("create spool file"));
    return SpoolFile{fd, std::move(path)};
  }
  return fail("create spool file: no free name");
}

Task<Result<std::int64_t>> spool_part(MultipartReader& form, int fd) {
  std::vector<char> chunk(kMultipartBuffer);
  std::int64_t size = 0;
  for (;;) {
    auto read = form.read(chunk);
    auto n = co_await std::move(read);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    auto wrote = spool_write_all(fd, chunk.data(), *n);
    if (!wrote) co_return std::unexpected(wrote.error());
    size += static_cast<std::int64_t>(*n);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) co_return fail(spool_sys_error("rewind spool file"));
  co_return size;
}

Task<Result<std::string>> read_form_field(MultipartReader& form, std::size_t max) {
  std::string got(max, '\0');
  std::size_t have = 0;
  while (have < got.size()) {
    auto read = form.read(std::span<char>(got).subspan(have));
    auto n = co_await std::move(read);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    have += *n;
  }
  co_return std::string(spool_trim(std::string_view(got.data(), have)));
}

}  // namespace kb::app
