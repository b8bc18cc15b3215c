// Steps shared by the initiator, the lazy initiator and the responder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/p2p/stream.hpp"

namespace kb::p2p::detail {

// ErrProtocolsNotSupported naming what was proposed.
Error ms_not_supported(std::span<const std::string> protocols);
// Writes `out`; a failure keeps the stream error's identity.
Task<Result<void>> ms_write(Stream& s, const Bytes& out);
// Reads the peer's first message, which must be the multistream header.
Task<Result<void>> ms_expect_header(Stream& s);
// An answer to a proposal: true when echoed, false for "na", an error for anything else.
Result<bool> ms_check_answer(std::string_view answer, std::string_view proposed);

}  // namespace kb::p2p::detail
