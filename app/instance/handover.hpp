// Handing a start over to the instance that already runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/winutil/winutil.hpp"

namespace kb::app {

inline constexpr std::chrono::seconds kHandoverLimit{3};

// The interface address with the UI token: "http://127.0.0.1:PORT/?t=TOKEN".
std::string ui_address(int port, std::string_view token);

// When ui.json names an instance that answers "/api/ping" with its recorded token and
// status 200 within 3 s: posts the link (when not empty) to its "/api/pair/incoming",
// opens its page unless `open_browser` is false, and gives true. Otherwise false; also
// when ui.json names the process `replaced`, which this start waited for.
bool forward_to_running(const std::filesystem::path& ui_json, const std::string& link, bool open_browser,
                        winutil::Platform& platform, std::optional<int> replaced = std::nullopt);

}  // namespace kb::app
