// ui.json: how a second start of the program finds the running instance.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "internal/util/error.hpp"

namespace kb::app {

inline constexpr std::string_view kUiInfoFile = "ui.json";

struct UiInfo {
  int port = 0;
  std::string token;
  int pid = 0;
};

// {"port":…,"token":"…","pid":…}, compact, in that order.
std::string encode_ui_info(const UiInfo& info);
// The recorded port and token (and pid); nullopt when the file cannot be read or parsed.
std::optional<UiInfo> read_ui_info(const std::filesystem::path& path);
// Written in place with rights 0600.
Result<void> write_ui_info(const std::filesystem::path& path, const UiInfo& info);
// Deletes the file when its bytes contain `token`, so that a newer instance that
// rewrote the file keeps it. Gives whether it deleted.
bool remove_ui_info_if_ours(const std::filesystem::path& path, std::string_view token);

// 16 bytes from the secure random source as 32 lower-case hexadecimal characters.
std::string random_token();
// Bytes as lower-case hexadecimal characters, two per byte.
std::string lower_hex(std::span<const unsigned char> bytes);

}  // namespace kb::app
