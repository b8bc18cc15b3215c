#include "internal/node/pairing/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/node/transfer/disk.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node {

namespace fs = std::filesystem;

namespace {

bool missing(const Error& e) { return e.code() == std::errc::no_such_file_or_directory; }

Error errno_error(std::string_view what, const fs::path& p) {
  return Error::from_code(std::string(what) + " " + p.native(), std::error_code(errno, std::generic_category()));
}

fs::path tmp_path(const fs::path& p) { return fs::path(p.native() + ".tmp"); }

// Whether anything is at `p`; an entry that cannot be checked counts as present, so the
// caller goes on to the error that reading it gives.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

Result<p2p::PrivateKey> load(const fs::path& path) {
  auto data = util::read_file(path);
  if (!data) return fail(data.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
  return p2p::PrivateKey::unmarshal({bytes, data->size()});
}

// Writes and syncs a new file at `p` with mode 0600; an old leftover there is removed.
Result<void> write_new(const fs::path& p, const p2p::Bytes& data) {
  ::unlink(p.c_str());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_error("create", p));
  auto done = [&]() -> Result<void> {
    if (::fchmod(fd, 0600) != 0) return fail(errno_error("chmod", p));
    for (std::size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_error("write", p));
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno_error("sync", p));
    return {};
  }();
  if (::close(fd) != 0 && done) done = fail(errno_error("close", p));
  if (!done) ::unlink(p.c_str());
  return done;
}

Result<p2p::PrivateKey> create(const fs::path& path) {
  const auto key = p2p::PrivateKey::generate();
  if (path.has_parent_path()) {
    if (auto r = util::make_dir_all(path.parent_path(), 0700); !r) return fail(r.error());
  }
  const fs::path tmp = tmp_path(path);
  if (auto r = write_new(tmp, key.marshal()); !r) return fail(r.error());
  if (auto r = util::rename_noreplace(tmp, path); !r) {
    ::unlink(tmp.c_str());
    // Someone else made the key in the meantime: theirs is the one.
    if (r.error().code() == std::errc::file_exists) return load(path);
    return fail(r.error());
  }
  return key;
}

}  // namespace

Result<p2p::PrivateKey> load_or_create_key(const fs::path& path) {
  auto key = load(path);
  if (key || !missing(key.error())) return key;
  return create(path);
}

fs::path resolve_key_file(const fs::path& data_dir) {
  const fs::path current = data_dir / kKeyFileName;
  if (present(current)) return current;
  const fs::path former = data_dir / kFormerKeyFileName;
  if (!present(former)) return current;
  const fs::path tmp = tmp_path(current);
  if (node::copy_file(former, tmp) && util::rename_noreplace(tmp, current)) return current;
  ::unlink(tmp.c_str());
  return present(current) ? current : former;
}

}  // namespace kb::node
