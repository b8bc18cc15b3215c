// multistream-select: agreeing on the protocol a fresh stream or connection speaks.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/p2p/stream.hpp"

namespace kb::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";

// The responder answered "na" to every proposal. Message contains "protocols not supported".
extern const Error ErrProtocolsNotSupported;

// Initiator: sends the header with the first protocol, then proposes the others in order
// until one is accepted. Gives the accepted protocol. Reads exactly the negotiation's bytes,
// so what the peer sends after its answer stays in `s`.
Task<Result<std::string>> ms_select(Stream& s, std::span<const std::string> protocols);

// Optimistic initiator for one protocol the peer is known to speak. Nothing waits for the
// peer: the header and the proposal go out with the first write (or before the first read
// or close_write), and the first read checks the two echoes. A refusal fails that read,
// and every later read and write, with an error that is ErrProtocolsNotSupported.
std::shared_ptr<MuxedStream> ms_select_lazy(std::shared_ptr<MuxedStream> s, std::string protocol);

// Responder: sends the header, answers "na" to unknown protocols and the list of
// `supported` to "ls", and gives the protocol it accepted (echoed to the peer).
Task<Result<std::string>> ms_handle(Stream& s, std::span<const std::string> supported);

}  // namespace kb::p2p
