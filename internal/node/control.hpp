// The control function: how device-control requests of paired peers reach the
// application, which answers them with its drivers.
#pragma once

#include <functional>
#include <string>

#include "internal/util/async/asio.hpp"

namespace kb::node {

struct Share;  // a shared folder or home device, defined with the share store

// Runs one control request on a device share: the command as raw JSON text (empty or
// "null" for a read) in, the device's state as raw JSON text out. Neither is read or
// rewritten on the way. Cancelling the calling coroutine cancels the request.
using ControlFunc = std::function<Task<Result<std::string>>(const Share&, std::string)>;

}  // namespace kb::node
