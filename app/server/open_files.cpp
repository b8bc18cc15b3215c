#include "app/server/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace kb::app {
namespace {

// fs.nr_open: no descriptor limit may pass it.
rlim_t kernel_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1 << 20;
}

}  // namespace

Result<std::uint64_t> raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return fail(Error::from_code("getrlimit", std::error_code(errno, std::system_category())));
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kernel_ceiling() : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return static_cast<std::uint64_t>(lim.rlim_cur);
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    return fail(Error::from_code("setrlimit", std::error_code(errno, std::system_category())));
  return static_cast<std::uint64_t>(want);
}

}  // namespace kb::app
