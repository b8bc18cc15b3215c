#include "internal/util/error.hpp"

#include <atomic>

#include "internal/util/text/utf8.hpp"

namespace kb {

namespace {
std::atomic<unsigned long> next_id{1};
}

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  e.id_ = next_id.fetch_add(1);
  return e;
}

Error Error::wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::wrap(std::string message, Error cause, std::error_code code) {
  Error e = wrap(std::move(message), std::move(cause));
  e.code_ = code;
  return e;
}

Error Error::from_code(std::string_view what, std::error_code code) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += code.message();
  return Error(std::move(text), code);
}

std::error_code Error::code() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (target.id_ != 0 ? e->id_ == target.id_ : (e->id_ == 0 && e->msg_ == target.msg_ && e->code_ == target.code_))
      return true;
  }
  return false;
}

bool Error::is(std::error_code ec) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_ && e->code_ == ec) return true;
  }
  return false;
}

namespace util {

std::string outside_text(std::string_view text) { return cut_utf8(text, kOutsideTextLimit); }

Error outside_error(Error e) {
  if (e.message().size() <= kOutsideTextLimit) return e;
  std::string text = outside_text(e.message());
  return Error::wrap(std::move(text), std::move(e));
}

}  // namespace util

}  // namespace kb
