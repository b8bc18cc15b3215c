// Reading what a peer answered: refusal lines, peers that lack a protocol, and whether a
// failed call is worth one more try over a fresh connection.
#pragma once

#include <optional>
#include <string_view>

#include "internal/node/errors.hpp"

namespace kb::node {

// A refusal when the line begins, in any letter case, with "FERNHOLD_ERR:", "FILE_ERR:"
// or "PAIR_ERR"; its kind is the first known phrase found in it, else "hostrefused".
std::optional<ReplyError> classify_reply(std::string_view line);

// The peer does not speak the protocol that was asked for.
bool is_protocol_unsupported(const Error& e);

// False when the peer answered (a ReplyError or ShareError anywhere in the chain), for
// the node's fixed errors that a fresh connection would not change, and for a
// cancelled or timed-out call; true for every other failure (a reset or closed stream).
bool looks_stale(const Error& e);

}  // namespace kb::node
