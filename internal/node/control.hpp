// The control function: how device-control requests of paired peers reach the
// application, which answers them with its drivers.
#pragma once

#include <functional>

#include "internal/util/asio.hpp"
#include "internal/util/json.hpp"

namespace kb::node {

struct Share;  // a shared folder or home device, defined with the share store

// Runs one control request on a device share and gives its JSON answer. Cancelling the
// calling coroutine cancels the request.
using ControlFunc = std::function<Task<Result<util::Json>>(const Share&, util::Json)>;

}  // namespace kb::node
