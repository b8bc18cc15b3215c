// The corrections applied once right after the store is opened at start.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/settings/settings.hpp"

namespace kb::settings {

struct CompletionInputs {
  std::filesystem::path data_dir;
  // The system's interface language (the platform layer's ui_language).
  std::string ui_language;
  // The computer's host name; empty when it cannot be read.
  std::string host_name;
  // The program's one cleaning of device names (the node's clean_device_name).
  std::function<std::string(std::string_view)> clean_device_name;
};

// In this order, each saved on its own (Store::apply_default): "setupDone" becomes true when a role
// is chosen; an empty or unoffered "lang" becomes the system language when offered, else
// "en"; an empty "recvDir" becomes "received_files" in the data folder; an empty
// "deviceName" becomes the cleaned host name ("device" without one). Gives the first
// save error; every correction stays in memory either way.
Result<void> complete(Store& store, const CompletionInputs& in);

}  // namespace kb::settings
