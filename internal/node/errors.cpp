#include "internal/node/errors.hpp"

#include <string_view>

namespace kb::node {

const Error ErrConnectFailed = Error::sentinel("connect failed");
const Error ErrSelf = Error::sentinel("cannot send to myself");
const Error ErrEmptyMessage = Error::sentinel("empty message");
const Error ErrOldPairHost = Error::sentinel("host does not support pairing (0.2 host)");
const Error ErrNoReply = Error::sentinel("no reply from host");
const Error ErrNotRunning = Error::sentinel("host not running");
const Error ErrRelayLimited = Error::sentinel("relay_limited");
const Error ErrOldShareHost = Error::sentinel("host does not support shares (old version)");

const Error ErrReplyErrorKind = Error::sentinel("reply error");
const Error ErrShareErrorKind = Error::sentinel("share error");

Error ReplyError::to_error() const { return Error::wrap(raw, ErrReplyErrorKind).with_detail(*this); }

std::string ShareError::text() const { return msg.empty() ? code : code + ": " + msg; }

Error ShareError::to_error() const { return Error::wrap(text(), ErrShareErrorKind).with_detail(*this); }

std::optional<ReplyError> as_reply_error(const Error& e) {
  if (const auto* r = e.find_detail<ReplyError>()) return *r;
  return std::nullopt;
}

std::optional<ShareError> as_share_error(const Error& e) {
  if (const auto* s = e.find_detail<ShareError>()) return *s;
  return std::nullopt;
}

Error invalid_peer_id(const Error& cause) {
  constexpr std::string_view kPrefix = "invalid peer id: ";
  std::string_view why = cause.message();
  if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
  return Error::wrap(std::string(kPrefix) + std::string(why), cause);
}

}  // namespace kb::node
