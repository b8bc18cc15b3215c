// Errors as values: a message, an optional wrapped cause, an optional identity.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace kb {

// An Error carries its full text, the error it wraps (if any), an identity for the
// node's fixed errors (sentinels), and optionally the system or library error code it
// came from, so callers classify failures by code and never by English wording.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(std::string message, std::error_code code) : msg_(std::move(message)), code_(code) {}

  // A fixed error recognised by identity (compare with is()).
  static Error sentinel(std::string message);
  // A new error whose text is `message` and whose cause is `cause`: the Go "%w".
  static Error wrap(std::string message, Error cause);
  // The same, also carrying the system or library code the failure came from.
  static Error wrap(std::string message, Error cause, std::error_code code);
  // An error from a system or library code, with "what: <code message>" as its text.
  static Error from_code(std::string_view what, std::error_code code);

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }
  // The first error code found through the cause chain (empty when none).
  std::error_code code() const;
  // True when this error or any error in its cause chain has the identity of `target`.
  bool is(const Error& target) const;
  bool is(std::error_code ec) const;

  // Attaches a typed value (the fields of a peer's refusal, say) that callers read back
  // through any wrapping with find_detail<T>().
  template <class T>
  Error with_detail(T value) && {
    detail_ = std::make_shared<const T>(std::move(value));
    detail_tag_ = detail_tag<T>();
    return std::move(*this);
  }
  // The value of type T attached to this error or the nearest one in its cause chain.
  template <class T>
  const T* find_detail() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->detail_tag_ == detail_tag<T>()) return static_cast<const T*>(e->detail_.get());
    }
    return nullptr;
  }

 private:
  template <class T>
  static const void* detail_tag() {
    static constexpr char tag = 0;
    return &tag;
  }

  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
  unsigned long id_ = 0;
  std::shared_ptr<const void> detail_;
  const void* detail_tag_ = nullptr;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

namespace util {

// Error texts that come from outside (devices, services, peers) are kept to this many
// bytes before they reach a state record, an answer or the event log.
inline constexpr std::size_t kOutsideTextLimit = 300;

// `text` cut to kOutsideTextLimit bytes on a character boundary ("…" marks the cut).
std::string outside_text(std::string_view text);

// `e` when its text is short enough; else an error with the text so cut that wraps `e`,
// so its identity, code and details stay reachable.
Error outside_error(Error e);

}  // namespace util

}  // namespace kb
