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

// A peer's refusal goes on to answers and the event log: its texts are cut short there.
Error ReplyError::to_error() const {
  ReplyError kept{util::outside_text(raw), kind};
  Error e = Error::wrap(kept.raw, ErrReplyErrorKind);
  return std::move(e).with_detail(std::move(kept));
}

std::string ShareError::text() const { return msg.empty() ? code : code + ": " + msg; }

Error ShareError::to_error() const {
  ShareError kept{util::outside_text(code), util::outside_text(msg)};
  Error e = Error::wrap(util::outside_text(kept.text()), ErrShareErrorKind);
  return std::move(e).with_detail(std::move(kept));
}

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
