// The body of "/api/settings" and how it changes the settings. The API route decodes the
// body with decode_request, applies it with apply_request, then starts or stops sharing
// when the body named a role and answers the state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/settings/settings.hpp"

namespace kb::settings {

// The optional keys of the body; absent and null both leave a key unset.
struct Request {
  std::optional<std::string> role;
  std::optional<std::string> lang;
  std::optional<std::string> device_name;   // "deviceName"
  std::optional<std::int64_t> max_file_mb;  // "maxFileMB"
  std::optional<std::string> theme;
  std::optional<std::string> view;
  std::optional<std::string> sort;
  std::optional<bool> setup_done;  // "setupDone"
  std::optional<std::string> relays;
  std::optional<std::string> update_every;  // "updateEvery"
};

// Reads the first JSON value of the body (bytes after it are ignored) as one object.
// An empty body, one that is not JSON, or a value of the wrong JSON type fails with the
// decoder's error; other keys are ignored.
Result<Request> decode_request(std::string_view body);

// What the route needs of the node, handed in by the application.
struct RequestHooks {
  std::function<std::string(std::string_view)> clean_device_name;  // clean_device_name
  std::function<Result<void>(std::string_view)> check_relays;      // parse_addr_info_list
};

// A refused request: the error code of the answer and the error.
struct Refusal {
  std::string code;  // "err.send" or "err.relayaddr"
  Error error;
};

struct Applied {
  // The body named "role" (valid or not): the route then starts sharing when the saved
  // role is "host" and stops it otherwise.
  bool role_named = false;
};

// "updateEvery" first (set_update_every); then the relay text is checked ("err.relayaddr"
// with the parser's message, nothing further saved); then one Update takes each valid
// value and silently ignores invalid ones. A failed save is "err.send" and changes
// nothing.
std::expected<Applied, Refusal> apply_request(Store& store, const Request& req, const RequestHooks& hooks);

// Both steps for a raw body; a body that does not decode is "err.send".
std::expected<Applied, Refusal> apply_request_body(Store& store, std::string_view body, const RequestHooks& hooks);

}  // namespace kb::settings
