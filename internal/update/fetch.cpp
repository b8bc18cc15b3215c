#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "internal/update/detail/sha256_stream.hpp"
#include "internal/update/https_get.hpp"
#include "internal/update/package.hpp"
#include "internal/util/text/format.hpp"

namespace kb::update {
namespace {

constexpr std::string_view kUserAgent = "Kitebarrow-updater";

Error errno_error(std::string_view what, const std::filesystem::path& path) {
  return Error::from_code(util::sprintf("%s %s", what, path), std::error_code(errno, std::generic_category()));
}

// The package file while it is written; removed unless kept.
class PackageFile {
 public:
  explicit PackageFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
    if (made_ && !keep_) ::unlink(path_.c_str());
  }
  Result<void> create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(errno_error("open", path_));
    made_ = true;
    if (::fchmod(fd_, 0600) != 0) return fail(errno_error("chmod", path_));
    return {};
  }
  Result<void> write(std::string_view piece) {
    while (!piece.empty()) {
      const auto n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_error("write", path_));
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno_error("close", path_));
    return {};
  }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool made_ = false;
  bool keep_ = false;
};

}  // namespace

Task<Result<Manifest>> fetch(std::string url, std::string key, std::string platform, std::string channel,
                             bool allow_http) {
  if (auto ok = check_url(url, allow_http); !ok) co_return fail(ok.error());
  HttpsRequest req;
  req.url = url;
  req.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", std::string(kUserAgent)}};
  req.limit = kManifestLimit;
  req.allow_http = allow_http;
  std::string body;
  BodyReader reader;
  reader.on_status = [](int status) { return status == 200; };
  reader.on_piece = [&body](std::string_view piece) -> Result<bool> {
    body.append(piece.substr(0, kMaxManifestBytes - body.size()));
    return body.size() < kMaxManifestBytes;
  };
  auto status = co_await https_request(std::move(req), std::move(reader));
  if (!status) co_return fail(status.error());
  if (*status != 200) co_return fail(util::sprintf("update server answered %d", *status));
  auto m = parse(body, key, platform, channel);
  if (!m) co_return fail(m.error());
  if (auto ok = check_url(m->url, allow_http); !ok) co_return fail(ok.error());
  co_return std::move(*m);
}

Task<Result<void>> download(Manifest m, std::filesystem::path path, bool allow_http, Progress progress) {
  if (auto ok = check_url(m.url, allow_http); !ok) co_return fail(ok.error());
  HttpsRequest req;
  req.url = m.url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.limit = kDownloadLimit;
  req.allow_http = allow_http;
  PackageFile file(path);
  detail::Sha256Stream hash;
  std::int64_t total = 0;
  std::optional<Error> create_error;
  BodyReader reader;
  reader.on_status = [&](int status) {
    if (status != 200) return false;
    if (auto made = file.create(); !made) {
      create_error = made.error();
      return false;
    }
    return true;
  };
  reader.on_piece = [&](std::string_view piece) -> Result<bool> {
    total += static_cast<std::int64_t>(piece.size());
    if (total > m.size) return fail("download is larger than announced");
    hash.add(piece);
    if (auto w = file.write(piece); !w) return fail(w.error());
    if (progress) progress(total, m.size);
    return true;
  };
  auto status = co_await https_request(std::move(req), std::move(reader));
  if (!status) co_return fail(status.error());
  if (*status != 200) co_return fail(util::sprintf("download answered %d", *status));
  if (create_error) co_return fail(*create_error);
  if (auto c = file.close(); !c) co_return fail(c.error());
  if (total != m.size) co_return fail("download size does not match the manifest");
  if (hash.hex() != m.sha256) co_return fail("download checksum does not match the manifest");
  file.keep();
  co_return Result<void>{};
}

}  // namespace kb::update
