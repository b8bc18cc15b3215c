#include "internal/node/wire/reply.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <system_error>
#include <utility>

#include "internal/p2p/multistream/multistream.hpp"

namespace kb::node {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == lower(prefix);
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kReplyKinds{{
    {"not paired", "notpaired"},
    {"rate limited", "ratelimited"},
    {"cancelled after too many", "codecancelled"},
    {"wrong code", "wrongcode"},
    {"code expired", "codeexpired"},
    {"pairing mode is off", "pairoff"},
    {"too many paired", "toomany"},
    {"too large", "toolarge"},
    {"not enough free space", "nospace"},
    {"busy", "busy"},
}};

bool cancelled(const Error& e) {
  for (const Error* c = &e; c; c = c->cause()) {
    if (c->code() == std::errc::operation_canceled) return true;
  }
  return false;
}

}  // namespace

std::optional<ReplyError> classify_reply(std::string_view line) {
  if (!starts_with_nocase(line, "FERNHOLD_ERR:") && !starts_with_nocase(line, "FILE_ERR:") &&
      !starts_with_nocase(line, "PAIR_ERR")) {
    return std::nullopt;
  }
  const std::string text = lower(line);
  for (const auto& [phrase, kind] : kReplyKinds) {
    if (text.find(phrase) != std::string::npos) return ReplyError{std::string(line), std::string(kind)};
  }
  return ReplyError{std::string(line), "hostrefused"};
}

bool is_protocol_unsupported(const Error& e) {
  if (e.is(p2p::ErrProtocolsNotSupported)) return true;
  // Texts carried over from a peer's or another layer's message.
  const std::string text = lower(e.message());
  return text.find("protocols not supported") != std::string::npos ||
         text.find("protocol not supported") != std::string::npos ||
         text.find("failed to negotiate protocol") != std::string::npos;
}

bool looks_stale(const Error& e) {
  if (e.is(ErrReplyErrorKind) || e.is(ErrShareErrorKind)) return false;
  for (const Error* fixed : {&ErrOldShareHost, &ErrSelf, &ErrEmptyMessage, &ErrIdentityMismatch, &ErrOldPairHost,
                             &ErrConnectFailed, &ErrRelayLimited, &ErrNoReply, &p2p::ErrTimeout}) {
    if (e.is(*fixed)) return false;
  }
  return !cancelled(e);
}

}  // namespace kb::node
