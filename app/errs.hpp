// Errors with a stable code for the interface (a translation key such as "err.nohost").
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::app {

// Attached to an Error; its message is the detail text.
struct UserErr {
  std::string code;
};

// An error with `code` whose text is `detail`.
Error uerr(std::string_view code, std::string detail);
// An error with `code` whose text is the message of `cause`, which it wraps.
Error uerr(std::string_view code, const Error& cause);

// The code of a UserErr anywhere in the error's chain; empty when there is none.
std::string user_code(const Error& e);

}  // namespace kb::app

namespace kb::app {

// The code of a share or transfer failure, first match through the whole chain: a
// ShareError "err.s." and its code, ErrOldShareHost "err.s.oldhost", ErrRelayLimited
// "err.relaylimited", ErrConnectFailed "err.connect", a UserErr its code, else
// "err.s.io_error".
std::string share_err_code(const Error& e);

// The code of an API error answer, first match through the whole chain: a UserErr its
// code; a ReplyError "err.r." and its kind; a ShareError or ErrOldShareHost share_err_code;
// identity mismatch "err.identity"; ErrRelayLimited "err.relaylimited"; ErrConnectFailed
// "err.connect"; ErrSelf "err.self"; ErrEmptyMessage "err.empty"; else "err.send".
std::string err_code(const Error& e);

}  // namespace kb::app
