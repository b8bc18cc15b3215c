#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "internal/update/detail/sha256_stream.hpp"
#include "internal/update/package.hpp"
#include "internal/util/text/format.hpp"

namespace kb::update {
namespace {

Error zip_failure(std::string_view what, zip_error_t* err) {
  return Error(util::sprintf("%s: %s", what, zip_error_strerror(err)));
}

Error file_failure(std::string_view what, const std::filesystem::path& path) {
  return Error::from_code(util::sprintf("%s %s", what, path), std::error_code(errno, std::generic_category()));
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's data into the open file `fd` and the hash, at most kMaxProgramBytes;
// libzip checks the CRC-32 and the declared size as the data ends.
Result<void> copy_entry(zip_file_t* entry, int fd, const std::filesystem::path& out, detail::Sha256Stream& hash) {
  std::vector<char> buf(65536);
  std::int64_t total = 0;
  while (total < kMaxProgramBytes) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::int64_t>(buf.size(), kMaxProgramBytes - total));
    const auto n = zip_fread(entry, buf.data(), want);
    if (n < 0) return fail(zip_failure("read the program", zip_file_get_error(entry)));
    if (n == 0) break;
    total += n;
    hash.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
      const auto w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(file_failure("write", out));
      done += static_cast<std::size_t>(w);
    }
  }
  return {};
}

}  // namespace

Result<void> extract_inner(const std::filesystem::path& package, const Manifest& m, const std::filesystem::path& out) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(package.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    auto e = zip_failure(util::sprintf("open %s", package), &err);
    zip_error_fini(&err);
    return fail(e);
  }
  std::optional<zip_uint64_t> index;
  const auto count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name && m.inner == name) index = static_cast<zip_uint64_t>(i);
  }
  if (!index || m.inner.find_first_of("/\\") != std::string::npos) {
    return fail("update package does not contain the program");
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), *index, 0, &st) != 0)
    return fail(zip_failure("stat", zip_get_error(archive.get())));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kMaxProgramBytes)) {
    return fail("update package is too large");
  }
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), *index, 0));
  if (!entry) return fail(zip_failure("open the program", zip_get_error(archive.get())));

  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return fail(file_failure("open", out));
  detail::Sha256Stream hash;
  auto copied = ::fchmod(fd, 0700) == 0 ? copy_entry(entry.get(), fd, out, hash) : fail(file_failure("chmod", out));
  const bool closed = ::close(fd) == 0;
  Result<void> result = copied;
  if (copied && !closed) result = fail(file_failure("close", out));
  if (result && hash.hex() != m.inner_sha256) result = fail("program checksum does not match the manifest");
  if (!result) ::unlink(out.c_str());
  return result;
}

}  // namespace kb::update
