#include <algorithm>
#include <cctype>
#include <variant>

#include "internal/p2p/multiformats/detail/codecs.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {

namespace {

using detail::BitCodec;
using detail::RadixCodec;

struct Identity {};

struct Base {
  char prefix;
  std::variant<Identity, BitCodec, RadixCodec> codec;
  bool upper = false;  // encoding writes upper-case letters
};

constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const Base kBases[] = {
    {'\0', Identity{}},
    {'0', BitCodec{"01", 1}},
    {'7', BitCodec{"01234567", 3}},
    {'9', RadixCodec{"0123456789"}},
    {'f', detail::kBase16},
    {'F', detail::kBase16, true},
    {'b', detail::kBase32},
    {'B', detail::kBase32, true},
    {'c', BitCodec{detail::kBase32.alphabet, 5, true, true}},
    {'C', BitCodec{detail::kBase32.alphabet, 5, true, true}, true},
    {'v', BitCodec{kBase32Hex, 5, false, true}},
    {'V', BitCodec{kBase32Hex, 5, false, true}, true},
    {'t', BitCodec{kBase32Hex, 5, true, true}},
    {'T', BitCodec{kBase32Hex, 5, true, true}, true},
    {'h', BitCodec{"ybndrfg8ejkmcpqxot1uwisza345h769", 5}},
    {'k', RadixCodec{"0123456789abcdefghijklmnopqrstuvwxyz", true}},
    {'K', RadixCodec{"0123456789abcdefghijklmnopqrstuvwxyz", true}, true},
    {'z', detail::kBase58Btc},
    {'Z', RadixCodec{"123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"}},
    {'m', BitCodec{kBase64, 6}},
    {'M', BitCodec{kBase64, 6, true}},
    {'u', BitCodec{kBase64Url, 6}},
    {'U', BitCodec{kBase64Url, 6, true}},
};

const Base* find_base(char prefix) {
  for (const auto& b : kBases) {
    if (b.prefix == prefix) return &b;
  }
  return nullptr;
}

std::string describe(char prefix) {
  auto ch = static_cast<unsigned char>(prefix);
  if (std::isprint(ch)) return std::string("'") + prefix + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("0x") + kHex[ch >> 4] + kHex[ch & 15];
}

struct Encoder {
  BytesView data;
  std::string operator()(Identity) const { return std::string(data.begin(), data.end()); }
  std::string operator()(const BitCodec& c) const { return detail::bit_encode(c, data); }
  std::string operator()(const RadixCodec& c) const { return detail::radix_encode(c, data); }
};

struct Decoder {
  std::string_view text;
  Result<Bytes> operator()(Identity) const { return Bytes(text.begin(), text.end()); }
  Result<Bytes> operator()(const BitCodec& c) const { return detail::bit_decode(c, text); }
  Result<Bytes> operator()(const RadixCodec& c) const { return detail::radix_decode(c, text); }
};

}  // namespace

Result<Bytes> multibase_decode(std::string_view text) {
  if (text.empty()) return fail("multibase: empty text");
  const Base* base = find_base(text[0]);
  if (!base) return fail("multibase: unsupported base " + describe(text[0]));
  auto r = std::visit(Decoder{text.substr(1)}, base->codec);
  if (!r) return fail("multibase " + describe(text[0]) + ": " + r.error().message());
  return r;
}

Result<std::string> multibase_encode(char prefix, BytesView data) {
  const Base* base = find_base(prefix);
  if (!base) return fail("multibase: unsupported base " + describe(prefix));
  std::string out(1, prefix);
  out += std::visit(Encoder{data}, base->codec);
  if (base->upper) {
    std::transform(out.begin() + 1, out.end(), out.begin() + 1,
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return out;
}

}  // namespace kb::p2p
