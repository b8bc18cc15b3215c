#include "app/errs.hpp"

#include "internal/node/errors.hpp"

namespace kb::app {

Error uerr(std::string_view code, std::string detail) {
  return Error(std::move(detail)).with_detail(UserErr{std::string(code)});
}

Error uerr(std::string_view code, const Error& cause) {
  return Error::wrap(cause.message(), cause).with_detail(UserErr{std::string(code)});
}

std::string user_code(const Error& e) {
  const UserErr* u = e.find_detail<UserErr>();
  return u ? u->code : std::string();
}

}  // namespace kb::app

namespace kb::app {

std::string share_err_code(const Error& e) {
  if (auto s = node::as_share_error(e)) return "err.s." + s->code;
  if (e.is(node::ErrOldShareHost)) return "err.s.oldhost";
  if (e.is(node::ErrRelayLimited)) return "err.relaylimited";
  if (e.is(node::ErrConnectFailed)) return "err.connect";
  if (auto code = user_code(e); !code.empty()) return code;
  return "err.s.io_error";
}

std::string err_code(const Error& e) {
  if (auto code = user_code(e); !code.empty()) return code;
  if (auto r = node::as_reply_error(e)) return "err.r." + r->kind;
  if (node::as_share_error(e) || e.is(node::ErrOldShareHost)) return share_err_code(e);
  if (e.is(node::ErrIdentityMismatch)) return "err.identity";
  if (e.is(node::ErrRelayLimited)) return "err.relaylimited";
  if (e.is(node::ErrConnectFailed)) return "err.connect";
  if (e.is(node::ErrSelf)) return "err.self";
  if (e.is(node::ErrEmptyMessage)) return "err.empty";
  return "err.send";
}

}  // namespace kb::app
