#include "app/files/download_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kb::app {

std::string download_dir(const settings::Settings& s) {
  if (!s.download_dir.empty()) return s.download_dir;
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  const auto downloads = home / "Downloads";
  std::error_code ec;
  if (!std::filesystem::is_directory(downloads / "Kitebarrow", ec) &&
      std::filesystem::is_directory(downloads / "Fernhold", ec)) {
    return (downloads / "Fernhold").string();
  }
  return (downloads / "Kitebarrow").string();
}

}  // namespace kb::app
