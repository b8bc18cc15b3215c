// The two families of base encodings behind multibase: bit groups (RFC 4648 style, also
// base2 and base8) and big-number radix conversion (base10, base36, base58).
#pragma once

#include <string>
#include <string_view>

#include "internal/p2p/stream.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p::detail {

struct BitCodec {
  std::string_view alphabet;  // 2^bits characters; lower case where fold_case is set
  int bits;
  bool pad = false;        // complete the last group with '='
  bool fold_case = false;  // decoding accepts upper-case letters too
};

struct RadixCodec {
  std::string_view alphabet;  // its first character stands for a leading zero byte
  bool fold_case = false;
};

std::string bit_encode(const BitCodec& c, BytesView data);
Result<Bytes> bit_decode(const BitCodec& c, std::string_view text);
std::string radix_encode(const RadixCodec& c, BytesView data);
Result<Bytes> radix_decode(const RadixCodec& c, std::string_view text);

inline constexpr BitCodec kBase16{"0123456789abcdef", 4, false, true};
inline constexpr BitCodec kBase32{"abcdefghijklmnopqrstuvwxyz234567", 5, false, true};
inline constexpr RadixCodec kBase58Btc{"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"};

}  // namespace kb::p2p::detail
