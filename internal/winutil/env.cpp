#include "internal/winutil/env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kb::winutil {

namespace fs = std::filesystem;

namespace {

std::string non_empty(const Env& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}

bool is_lower_ascii_letter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

fs::path xdg_data_home(const Env& env) {
  const fs::path xdg = non_empty(env, "XDG_DATA_HOME");
  if (xdg.is_absolute()) return xdg;
  const fs::path home = non_empty(env, "HOME");
  if (home.is_absolute()) return home / ".local" / "share";
  return {};
}

fs::path data_base_from(const Env& env) {
  if (std::string appdata = non_empty(env, "APPDATA"); !appdata.empty()) return appdata;
  return xdg_data_home(env);
}

std::string language_from(const Env& env) {
  std::string value;
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = non_empty(env, name);
    if (!value.empty()) break;
  }
  const std::size_t cut = value.find_first_of("_.@-");
  std::string code = value.substr(0, cut);
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // ISO 639 codes have two or three letters; this also rules out "c" and "posix".
  if (code.size() < 2 || code.size() > 3) return {};
  for (char c : code) {
    if (!is_lower_ascii_letter(c)) return {};
  }
  return code;
}

std::optional<fs::path> find_program(std::string_view name, const Env& env) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string path = non_empty(env, "PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const fs::path dir(rest.substr(0, colon));
    if (dir.is_absolute()) {
      const fs::path candidate = dir / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace kb::winutil
