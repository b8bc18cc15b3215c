#include "app/files/folder_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/util/sys/files.hpp"

namespace kb::app {
namespace {

constexpr std::string_view kFolderBlanks = " \t\r\n\v\f";

std::string_view trim_folder_text(std::string_view s) {
  const auto first = s.find_first_not_of(kFolderBlanks);
  if (first == std::string_view::npos) return {};
  s = s.substr(first, s.find_last_not_of(kFolderBlanks) - first + 1);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  const auto again = s.find_first_not_of(kFolderBlanks);
  if (again == std::string_view::npos) return {};
  return s.substr(again, s.find_last_not_of(kFolderBlanks) - again + 1);
}

// The lexical clean of an absolute path: "." and ".." resolved (".." above the root
// stays at the root), repeated and trailing separators dropped.
std::string clean_absolute(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    const auto slash = p.find('/');
    const auto part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// Makes `dir` and its missing parents; every folder made here gets 0755 whatever the
// umask, while existing ones keep their rights.
Result<void> make_folder_0755(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (auto made = util::make_dir_all(dir, 0755); !made) return made;
  for (const auto& p : missing) std::filesystem::permissions(p, std::filesystem::perms(0755), ec);
  return {};
}

}  // namespace

Result<std::string> check_folder_path(std::string_view text, bool create) {
  const std::string_view t = trim_folder_text(text);
  if (t.empty()) return fail("empty");
  if (t.find('\0') != std::string_view::npos) return fail("invalid");
  if (!t.starts_with('/')) return fail("not absolute");
  std::string path = clean_absolute(t);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path;
    return fail("not a folder");
  }
  const int err = errno;
  const std::error_code ec(err, std::generic_category());
  if (err == ENOENT && create) {
    if (auto made = make_folder_0755(path); !made) return std::unexpected(made.error());
    return path;
  }
  return std::unexpected(Error::from_code("stat " + path, ec));
}

}  // namespace kb::app
