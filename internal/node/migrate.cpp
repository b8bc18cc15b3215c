#include "internal/node/migrate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "internal/node/transfer/disk.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {

namespace fs = std::filesystem;

namespace {

bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

Result<void> make_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 || ::chmod(p.c_str(), 0700) != 0) {
    return fail(Error::from_code("mkdir " + p.native(), std::error_code(errno, std::generic_category())));
  }
  return {};
}

Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  if (auto r = make_dir(to); !r) return r;
  std::error_code ec;
  fs::recursive_directory_iterator it(from, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(from);
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (st.type() == fs::file_type::directory) {
      if (auto r = make_dir(to / rel); !r) return r;
    } else if (st.type() == fs::file_type::regular) {
      if (auto r = node::copy_file(it->path(), to / rel); !r) return r;
    }
  }
  if (ec) return fail(Error::from_code("walk " + from.native(), ec));
  return {};
}

}  // namespace

Result<bool> migrate_data_dir(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code ec;
  if (old_dir.empty() || new_dir.empty() || old_dir == new_dir || exists_nofollow(new_dir) ||
      !fs::is_directory(old_dir, ec)) {
    return false;
  }
  const fs::path staging(new_dir.native() + ".migrating");
  fs::remove_all(staging, ec);
  auto done = copy_tree(old_dir, staging);
  if (done) done = util::rename_noreplace(staging, new_dir);
  if (!done) {
    fs::remove_all(staging, ec);
    return fail(done.error());
  }
  (void)util::write_file(new_dir / kMigratedMarker, old_dir.native() + "\n", 0600);
  return true;
}

}  // namespace kb::node
