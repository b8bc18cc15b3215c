#include "internal/node/transfer/filename.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "internal/util/sys/files.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

namespace {

constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxExtension = 20;
constexpr int kMaxCandidates = 10000;
constexpr std::string_view kPartPrefix = ".incoming-";
constexpr std::string_view kPartSuffix = ".part";

// Each run of bytes that is not valid UTF-8 becomes one "_".
std::string valid_utf8(std::string_view s) {
  std::string out;
  bool in_bad_run = false;
  while (!s.empty()) {
    const util::Rune r = util::decode_rune(s);
    if (r.valid)
      out.append(s.substr(0, r.width));
    else if (!in_bad_run)
      out += '_';
    in_bad_run = !r.valid;
    s.remove_prefix(r.width);
  }
  return out;
}

bool is_direction_mark(char32_t r) {
  return r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

bool replaced(char32_t r) {
  return util::is_control(r) || std::u32string_view(U"<>:\"|?*").find(r) != std::u32string_view::npos ||
         is_direction_mark(r);
}

std::string_view trim_dots_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(". ");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(". ") - first + 1);
}

// Upper case as far as it can reach the ASCII device names: a-z, and the two runes
// whose upper case is ASCII (dotless i, long s).
std::string upper_for_reserved(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const util::Rune r = util::decode_rune(s);
    if (r.value >= 'a' && r.value <= 'z')
      out += static_cast<char>(r.value - 'a' + 'A');
    else if (r.value == 0x131)
      out += 'I';
    else if (r.value == 0x17F)
      out += 'S';
    else
      out.append(s.substr(0, r.width));
    s.remove_prefix(r.width);
  }
  return out;
}

std::string cut_long(std::string name) {
  if (name.size() <= kMaxName) return name;
  std::string ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && name.size() - dot <= kMaxExtension) {
    ext = name.substr(dot);
  }
  std::size_t cut = kMaxName - ext.size();
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name + ext;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

bool is_reserved_name(std::string_view upper) {
  return std::ranges::find(reserved_names, upper) != reserved_names.end();
}

bool is_reserved_stem(std::string_view stem) { return is_reserved_name(upper_for_reserved(util::trim_space(stem))); }

std::string sanitize_file_name(std::string_view name) {
  std::string s = valid_utf8(util::trim_space(name));
  if (const auto slash = s.find_last_of("/\\"); slash != std::string::npos) s.erase(0, slash + 1);

  std::string clean;
  for (std::string_view rest = s; !rest.empty();) {
    const util::Rune r = util::decode_rune(rest);
    if (replaced(r.value))
      clean += '_';
    else
      clean.append(rest.substr(0, r.width));
    rest.remove_prefix(r.width);
  }

  std::string out(trim_dots_blanks(clean));
  if (out.empty()) return "file";
  const std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  if (is_reserved_stem(stem)) out.insert(out.begin(), '_');
  return cut_long(std::move(out));
}

std::mutex& name_mutex() {
  static std::mutex mu;
  return mu;
}

Result<std::string> rename_unique_at(int from_dir, std::string_view from, int to_dir, std::string_view name) {
  if (!plain_name(name)) return fail(util::sprintf("bad file name %q", name));
  const std::string source(from);
  std::lock_guard lk(name_mutex());

  std::string_view stem = name, ext;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int i = 0; i < kMaxCandidates; ++i) {
    std::string candidate = i == 0 ? std::string(name) : util::sprintf("%s (%d)%s", stem, i, ext);
    // Never replaces: a taken name (a dangling link included) answers EEXIST.
    if (::renameat2(from_dir, source.c_str(), to_dir, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    const int err = errno;
    if (err == EEXIST) continue;
    return fail(Error::from_code("rename", std::error_code(err, std::generic_category())));
  }
  return fail("no free name");
}

Result<std::string> rename_unique(const std::filesystem::path& tmp, const std::filesystem::path& folder,
                                  std::string_view name) {
  if (!plain_name(name)) return fail(util::sprintf("bad file name %q", name));
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(Error::from_code("open folder", std::error_code(errno, std::generic_category())));
  auto out = rename_unique_at(AT_FDCWD, tmp.native(), dir, name);
  ::close(dir);
  return out;
}

void cleanup_part_files(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n.size() >= kPartPrefix.size() + kPartSuffix.size() && n.starts_with(kPartPrefix) && n.ends_with(kPartSuffix)) {
      ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace kb::node
