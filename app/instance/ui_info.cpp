#include "app/instance/ui_info.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "internal/util/sys/files.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

std::string encode_ui_info(const UiInfo& info) {
  util::Json j = util::Json::object();
  j["port"] = info.port;
  j["token"] = info.token;
  j["pid"] = info.pid;
  return util::dump_compact(j);
}

std::optional<UiInfo> read_ui_info(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  auto j = util::parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  UiInfo info;
  try {
    if (j->contains("port")) info.port = j->at("port").get<int>();
    if (j->contains("token")) info.token = j->at("token").get<std::string>();
    if (j->contains("pid") && j->at("pid").is_number_integer()) info.pid = j->at("pid").get<int>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return info;
}

Result<void> write_ui_info(const std::filesystem::path& path, const UiInfo& info) {
  return util::write_file(path, encode_ui_info(info), 0600);
}

bool remove_ui_info_if_ours(const std::filesystem::path& path, std::string_view token) {
  auto text = util::read_file(path);
  if (!text || token.empty() || text->find(token) == std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();  // no secure randomness
  return lower_hex(bytes);
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace kb::app
