#include "internal/node/shares/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "internal/node/transfer/filename.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {
namespace {

constexpr std::string_view kPartPrefix = ".incoming-";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kMaxRel = 4096;
constexpr int kMaxDirCandidates = 1000;

std::unexpected<Error> code(std::string_view c) { return std::unexpected(Error(std::string(c))); }

std::unexpected<Error> errno_error(std::string_view what, int err) {
  return std::unexpected(Error::from_code(what, std::error_code(err, std::generic_category())));
}

int openat2_fd(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

std::string real_path(const char* p, int& err) {
  char* r = ::realpath(p, nullptr);
  if (!r) {
    err = errno;
    return {};
  }
  std::string out(r);
  std::free(r);
  return out;
}

Result<void> check_segment(std::string_view seg) {
  if (seg == "." || seg == "..") return code(kBadPath);
  if (seg.find_first_of("\\:*?\"<>|") != std::string_view::npos) return code(kBadPath);
  if (seg.back() == '.' || seg.back() == ' ') return code(kBadPath);
  for (const char c : seg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return code(kBadPath);
  }
  if (is_reserved_stem(seg.substr(0, seg.find('.')))) return code(kBadPath);
  if (is_part_name(seg)) return code(kNotFound);
  return {};
}

// A single name inside a folder: not empty, no "/", not "." or "..".
bool plain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

bool is_part_name(std::string_view name) {
  return name.size() >= kPartPrefix.size() + kPartSuffix.size() && name.starts_with(kPartPrefix) &&
         name.ends_with(kPartSuffix);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::string>> clean_rel(std::string_view p) {
  if (p.size() > kMaxRel || !util::valid_utf8(p)) return code(kBadPath);
  std::vector<std::string> out;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty()) continue;
    if (auto r = check_segment(seg); !r) return std::unexpected(r.error());
    out.emplace_back(seg);
  }
  return out;
}

bool within(std::string_view root, std::string_view path) {
  if (path == root) return true;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

Result<Resolved> resolve_in(const std::filesystem::path& root, std::string_view p,
                            const std::filesystem::path& data_dir) {
  auto segs = clean_rel(p);
  if (!segs) return std::unexpected(segs.error());

  int err = 0;
  Resolved out;
  const std::string real_root = real_path(root.c_str(), err);
  if (real_root.empty()) return code(kNotFound);

  std::string target = real_root;
  if (!segs->empty()) {
    std::string joined = real_root;
    for (const auto& s : *segs) {
      if (joined.back() != '/') joined += '/';
      joined += s;
    }
    target = real_path(joined.c_str(), err);
    if (target.empty()) return code(err == ENOENT ? kNotFound : kBadPath);
  }
  if (!within(real_root, target)) return code(kBadPath);
  if (!data_dir.empty()) {
    std::string real_data = real_path(data_dir.c_str(), err);
    if (real_data.empty()) real_data = std::filesystem::absolute(data_dir).lexically_normal().native();
    if (within(real_data, target)) return code(kForbidden);
  }

  // From here nothing follows a link: the root's own path, then the remainder beneath it.
  out.root = Fd(openat2_fd(AT_FDCWD, real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  if (!out.root) return code(errno == ENOENT ? kNotFound : kBadPath);
  out.rel = target == real_root ? "." : target.substr(real_root == "/" ? 1 : real_root.size() + 1);

  Fd probe(openat2_fd(out.root.get(), out.rel.c_str(), O_PATH | O_CLOEXEC, kBeneath));
  if (!probe) return code(errno == ENOENT ? kNotFound : kBadPath);
  struct stat seen {};
  if (::fstat(probe.get(), &seen) != 0) return code(kBadPath);
  if (S_ISLNK(seen.st_mode)) return code(kBadPath);
  // FIFOs, sockets and devices are only ever looked at through O_PATH.
  if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) return code(kNotFound);

  const std::uint64_t flags =
      S_ISDIR(seen.st_mode) ? (O_RDONLY | O_DIRECTORY | O_CLOEXEC) : (O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  out.fd = Fd(openat2_fd(out.root.get(), out.rel.c_str(), flags, kBeneath));
  // A target we may not read still resolves: reading it is what fails, where it is read.
  if (!out.fd && errno == EACCES) {
    out.fd = std::move(probe);
    out.opened = false;
  }
  if (!out.fd) return code(errno == ENOENT ? kNotFound : kBadPath);
  if (::fstat(out.fd.get(), &out.st) != 0) return code(kBadPath);
  // Something else was put in its place between the two opens.
  if (out.st.st_dev != seen.st_dev || out.st.st_ino != seen.st_ino) return code(kBadPath);
  if (out.opened && S_ISREG(out.st.st_mode))
    ::fcntl(out.fd.get(), F_SETFL, ::fcntl(out.fd.get(), F_GETFL) & ~O_NONBLOCK);

  out.root_path = real_root;
  out.path = target;
  return out;
}

Result<std::string> make_dir_unique(int dir, std::string_view name) {
  if (!plain(name)) return fail(util::sprintf("bad folder name %q", name));
  std::lock_guard lk(name_mutex());
  for (int i = 0; i < kMaxDirCandidates; ++i) {
    std::string candidate = i == 0 ? std::string(name) : util::sprintf("%s (%d)", name, i);
    if (::mkdirat(dir, candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) return errno_error("mkdir", errno);
  }
  return fail("no free name");
}

Result<Fd> open_part_file(int dir, std::string_view name, bool append) {
  if (!plain(name)) return fail(util::sprintf("bad file name %q", name));
  const std::string n(name);
  Fd f(::openat(dir, n.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0), 0644));
  if (!f) return errno_error("open partial file", errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return errno_error("stat partial file", errno);
  if (!S_ISREG(st.st_mode)) return code(kNotFound);
  ::fcntl(f.get(), F_SETFL, ::fcntl(f.get(), F_GETFL) & ~O_NONBLOCK);
  if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return code(kBusy);
    return errno_error("lock partial file", errno);
  }
  if (!append && ::ftruncate(f.get(), 0) != 0) return errno_error("truncate partial file", errno);
  return f;
}

std::int64_t file_size_at(int dir, std::string_view name) {
  if (!plain(name)) return -1;
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace kb::node
