#include "app/errs.hpp"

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
