#include "internal/node/thumbs/thumbs.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <vector>

#include "internal/node/thumbs/codec.hpp"
#include "internal/node/thumbs/image.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::node::thumbs {

namespace fs = std::filesystem;

namespace {

constexpr int kQualities[] = {82, 70, 55, 40, 25};
constexpr std::uint64_t kTrimEvery = 50;

std::string lower_extension(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return ext;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The whole file from its start, refused when it holds more than kMaxSourceBytes.
Result<std::vector<std::uint8_t>> read_source(int fd) {
  // Room for the size fstat gave and one byte more, so the end shows in one read.
  struct stat st {};
  const std::size_t first = ::fstat(fd, &st) == 0 && st.st_size > 0
                                ? static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, kMaxSourceBytes)) + 1
                                : 1'048'576;
  std::vector<std::uint8_t> buf(first);
  std::size_t have = 0;
  for (;;) {
    if (have > static_cast<std::size_t>(kMaxSourceBytes)) return fail("picture too large");
    if (have == buf.size()) buf.resize(std::min<std::size_t>(have + 1'048'576, kMaxSourceBytes + 1));
    const ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_code("read picture", std::error_code(errno, std::generic_category())));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  buf.resize(have);
  return buf;
}

// Hit: a non-empty cache file, whose times become now.
std::optional<std::string> cached(const fs::path& file) {
  auto data = util::read_file(file);
  if (!data || data->empty()) return std::nullopt;
  ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  return std::move(*data);
}

// Writes "<file>.tmp" (0600) and renames it over `file`. Another request writing the
// same picture at this moment holds the temporary name; this one then stores nothing.
void store(const fs::path& dir, const fs::path& file, std::string_view jpeg) {
  if (!util::make_dir_all(dir, 0700)) return;
  const fs::path tmp = file.native() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = true;
  for (std::string_view rest = jpeg; ok && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

bool thumbable(std::string_view name) {
  const std::string ext = lower_extension(name);
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif";
}

int thumb_bound(int max) {
  if (max <= 0) return kDefaultBound;
  return std::clamp(max, kMinBound, kMaxBound);
}

std::string cache_name(std::string_view path, std::int64_t size, std::int64_t mtime_ns, int bound) {
  std::string key(path);
  key += '\0';
  key += std::to_string(size);
  key += '\0';
  key += std::to_string(mtime_ns);
  key += '\0';
  key += std::to_string(bound);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 12; ++i) {
    name += kHex[md[i] >> 4];
    name += kHex[md[i] & 0xf];
  }
  return name + ".jpg";
}

Result<std::string> make_thumb(int fd, int bound) {
  auto data = read_source(fd);
  if (!data) return std::unexpected(data.error());
  auto header = read_header(*data);
  if (!header) return std::unexpected(header.error());
  // The size always follows the whole picture (a GIF: its first frame), whatever size
  // the decoder gives.
  const Size target = target_size(static_cast<int>(header->frame.width), static_cast<int>(header->frame.height), bound);
  auto decoded = decode(*data, target);
  if (!decoded) return std::unexpected(decoded.error());
  const Image small = downscale_to(*decoded, target);
  for (const int q : kQualities) {
    auto jpeg = encode_jpeg(small, q);
    if (!jpeg) return jpeg;
    if (jpeg->size() <= kMaxThumbBytes) return jpeg;
  }
  return fail("thumbnail too big");
}

Thumbs::Thumbs(fs::path cache_dir, util::WorkerPool& workers, std::size_t decodes)
    : shared_(std::make_shared<Shared>()), workers_(workers), decodes_(decodes) {
  shared_->dir = std::move(cache_dir);
}

Task<ThumbAnswer> Thumbs::serve(int fd, std::string path, int max, PeerSlots& slots, std::string peer) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) co_return ThumbAnswer{{}, "not_found"};
  if (!thumbable(path) || st.st_size > kMaxSourceBytes) co_return ThumbAnswer{{}, "unsupported"};
  if (!slots.acquire(peer)) co_return ThumbAnswer{{}, "busy"};
  struct Slot {
    PeerSlots& slots;
    const std::string& peer;
    ~Slot() { slots.release(peer); }
  } slot{slots, peer};
  auto jpeg = co_await thumbnail(fd, std::move(path), st, thumb_bound(max));
  if (!jpeg) co_return ThumbAnswer{{}, "unsupported"};
  co_return ThumbAnswer{std::move(*jpeg), {}};
}

Task<Result<std::string>> Thumbs::thumbnail(int fd, std::string path, struct stat st, int bound) {
  const fs::path file = shared_->dir / cache_name(path, st.st_size, mtime_ns(st), bound);
  auto lookup = [file] { return cached(file); };
  auto hit = co_await workers_.run(lookup);
  if (hit && *hit) co_return std::move(**hit);

  auto hold = co_await decodes_.acquire();
  if (!hold) co_return fail("thumbnail cancelled");
  auto make = [fd, bound, file, dir = shared_->dir]() -> Result<std::string> {
    try {
      auto jpeg = make_thumb(fd, bound);
      if (jpeg) store(dir, file, *jpeg);
      return jpeg;
    } catch (const std::bad_alloc&) {  // a picture within the limits, but no memory for it now
      return fail("out of memory");
    }
  };
  auto jpeg = co_await workers_.run(make);
  if (!jpeg) co_return jpeg;
  if (made_.fetch_add(1) % kTrimEvery == 0) {
    workers_.post([shared = shared_] { trim_cache(*shared); });
  }
  co_return jpeg;
}

void Thumbs::trim() { trim_cache(*shared_); }

void Thumbs::trim_cache(Shared& s) {
  std::lock_guard lk(s.trim_mu);
  struct Ent {
    fs::path p;
    std::int64_t sz;
    std::int64_t t;
  };
  std::vector<Ent> ents;
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(s.dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ents.push_back({it->path(), st.st_size, mtime_ns(st)});
    total += st.st_size;
  }
  if (total <= kTrimAbove) return;
  std::sort(ents.begin(), ents.end(), [](const Ent& a, const Ent& b) { return a.t < b.t; });
  for (const Ent& e : ents) {
    if (total <= kTrimTo) break;
    if (::unlink(e.p.c_str()) == 0) total -= e.sz;
  }
}

}  // namespace kb::node::thumbs
