// Texts for events, logs and names: peer ids for display, one-line bounded copies of
// peer-supplied text, device names and byte counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/p2p/keys/keys.hpp"

namespace kb::node {

// A base58 peer id for display: "…" and its last 8 characters when it has 9 or more,
// otherwise the id itself. (The short form of an id; `short` is taken in C++.)
std::string short_id(std::string_view base58);
std::string short_id(const p2p::PeerId& id);

// The event variables {"peer": full id, "id": short id}.
std::map<std::string, std::string> id_vars(const p2p::PeerId& id);

// A one-line copy of `text` of about `limit` bytes: invalid bytes become U+FFFD and
// control characters blanks; the walk stops after the first printable rune that brings
// the output to `limit` bytes or more, and "…" marks text left out.
std::string clean_for_log(std::string_view text, std::size_t limit);

// A device or home name: control characters to blanks, white space collapsed and
// trimmed, at most 64 characters, "device" when nothing is left.
std::string clean_device_name(std::string_view name);

// The bytes of `s`, to write to a stream.
inline p2p::BytesView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A byte count in units of 1024: "%d B", "%.0f kB", "%.1f MB" or "%.1f GB".
std::string human_size(std::int64_t bytes);

}  // namespace kb::node
