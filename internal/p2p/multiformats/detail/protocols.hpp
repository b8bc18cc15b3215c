// The multiaddr protocol table and the conversion of each protocol's value between its
// text and its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/p2p/stream.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p::detail {

enum class ValueKind {
  None,      // no value
  Ip4,       // 4 bytes, dotted quad
  Ip6,       // 16 bytes, RFC 5952 text
  Port,      // 2 bytes big-endian, decimal
  Byte,      // 1 byte, decimal
  Name,      // non-empty bytes without "/", as they are
  Path,      // non-empty absolute path: the rest of the text
  PeerId,    // multihash, base58 text (or a libp2p-key CID when parsed)
  Certhash,  // multihash, multibase text
  Onion,     // 10-byte service hash + port: "<16 base32>:<port>"
  Onion3,    // 35-byte service key + port: "<56 base32>:<port>"
  Garlic64,  // I2P base64 with padding
  Garlic32,  // base32 without padding
  HttpPath,  // non-empty bytes, percent-encoded text
};

inline constexpr int kVarSize = -1;

struct Protocol {
  uint64_t code;
  std::string_view name;
  int size;  // value bytes, or kVarSize for a length-prefixed value
  ValueKind kind;
};

const Protocol* protocol_by_code(uint64_t code);
const Protocol* protocol_by_name(std::string_view name);

// Both check the value fully: a value that converts one way converts back.
Result<Bytes> value_from_text(const Protocol& p, std::string_view text);
Result<std::string> value_to_text(const Protocol& p, BytesView value);

// A peer id in text: base58btc multihash ("Qm...", "1...") or a CIDv1 with the
// libp2p-key codec in any multibase. Gives the multihash bytes.
Result<Bytes> peer_id_from_text(std::string_view text);

}  // namespace kb::p2p::detail
