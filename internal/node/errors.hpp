// The node's fixed errors, recognised by identity through any wrapping, and the two
// refusals a peer can answer with: a reply line of the line protocols and an error
// frame of the framed ones.
#pragma once

#include <optional>
#include <string>

#include "internal/p2p/stream.hpp"
#include "internal/util/error.hpp"

namespace kb::node {

extern const Error ErrConnectFailed;  // "connect failed"
extern const Error ErrSelf;           // "cannot send to myself"
extern const Error ErrEmptyMessage;   // "empty message"
extern const Error ErrOldPairHost;    // "host does not support pairing (0.2 host)"
// "host identity mismatch": the same identity as the secure channel's own mismatch, so a
// dial that proved another peer and a pairing answer that names another peer read alike.
inline const Error& ErrIdentityMismatch = p2p::ErrPeerIdMismatch;
extern const Error ErrNoReply;       // "no reply from host"
extern const Error ErrNotRunning;    // "host not running"
extern const Error ErrRelayLimited;  // "relay_limited"
extern const Error ErrOldShareHost;  // "host does not support shares (old version)"

// "invalid peer id: %w" over a peer id decoder's error, whose text already begins so: the
// words are said once, the cause stays recognisable.
Error invalid_peer_id(const Error& cause);

// Identities of the two refusal kinds: every error made by ReplyError::to_error() is
// ErrReplyErrorKind, every one made by ShareError::to_error() is ErrShareErrorKind.
extern const Error ErrReplyErrorKind;
extern const Error ErrShareErrorKind;

// A refusal line of the line protocols: the line as received and its short kind
// ("notpaired", "ratelimited", ..., "hostrefused").
struct ReplyError {
  std::string raw;
  std::string kind;

  // An error whose text is `raw`, cut to util::kOutsideTextLimit bytes (so is the
  // `raw` it carries).
  Error to_error() const;
};

// An error frame's code ("err") and message ("msg").
struct ShareError {
  std::string code;
  std::string msg;

  // The code alone when there is no message, else "<code>: <msg>".
  std::string text() const;
  // An error whose text is text(), cut to util::kOutsideTextLimit bytes; the code and
  // message it carries are cut alike.
  Error to_error() const;
};

// The refusal carried by `e` or the nearest error in its cause chain.
std::optional<ReplyError> as_reply_error(const Error& e);
std::optional<ShareError> as_share_error(const Error& e);

}  // namespace kb::node
