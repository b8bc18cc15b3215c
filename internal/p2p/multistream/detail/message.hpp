// multistream messages on the wire: an unsigned varint length, then the text and "\n"
// (the length counts the newline).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/p2p/stream.hpp"

namespace kb::p2p::detail {

// Largest accepted message (text plus newline). Protocol ids are short; a peer that
// sends more is not speaking multistream.
inline constexpr size_t kMsMaxMessage = 1024;

inline constexpr std::string_view kMsNa = "na";
inline constexpr std::string_view kMsLs = "ls";

void ms_append_message(Bytes& out, std::string_view text);

// The message length once `prefix` holds a whole varint; nullopt while it needs more bytes.
Result<std::optional<size_t>> ms_parse_length(BytesView prefix);
// The text of a message body of the announced length.
Result<std::string> ms_parse_body(BytesView body);

// Reads one message, byte-exact: nothing past its newline is consumed.
Task<Result<std::string>> ms_read_message(Stream& s);

// Whether `protocol` can be sent as one message.
bool ms_valid_protocol(std::string_view protocol);

}  // namespace kb::p2p::detail
