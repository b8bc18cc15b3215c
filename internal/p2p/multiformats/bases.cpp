#include <algorithm>
#include <array>
#include <cctype>
#include <numeric>

#include "internal/p2p/multiformats/detail/codecs.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p {
namespace detail {

namespace {

constexpr int kInvalid = -1;

// Character -> digit value, -1 for characters outside the alphabet.
std::array<int, 256> reverse_table(std::string_view alphabet, bool fold_case) {
  std::array<int, 256> t;
  t.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    auto ch = static_cast<unsigned char>(alphabet[i]);
    t[ch] = static_cast<int>(i);
    if (fold_case) t[static_cast<unsigned char>(std::toupper(ch))] = static_cast<int>(i);
  }
  return t;
}

size_t chars_per_group(int bits) { return static_cast<size_t>(std::lcm(8, bits) / bits); }

// Big unsigned numbers as little-endian 32-bit limbs.
using Limbs = std::vector<uint32_t>;

void mul_add(Limbs& n, uint32_t mul, uint32_t add) {
  uint64_t carry = add;
  for (auto& limb : n) {
    uint64_t t = uint64_t(limb) * mul + carry;
    limb = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  if (carry) n.push_back(static_cast<uint32_t>(carry));
}

uint32_t div_mod(Limbs& n, uint32_t div) {
  uint64_t rem = 0;
  for (size_t i = n.size(); i-- > 0;) {
    uint64_t t = (rem << 32) | n[i];
    n[i] = static_cast<uint32_t>(t / div);
    rem = t % div;
  }
  while (!n.empty() && n.back() == 0) n.pop_back();
  return static_cast<uint32_t>(rem);
}

// The largest power of `base` that fits a limb, and its exponent.
std::pair<uint32_t, int> limb_power(uint32_t base) {
  uint64_t p = base;
  int k = 1;
  while (p * base <= UINT32_MAX) {
    p *= base;
    ++k;
  }
  return {static_cast<uint32_t>(p), k};
}

}  // namespace

std::string bit_encode(const BitCodec& c, BytesView data) {
  std::string out;
  out.reserve((data.size() * 8 + c.bits - 1) / c.bits + chars_per_group(c.bits));
  const uint32_t mask = (1u << c.bits) - 1;
  uint32_t buf = 0;
  int nbits = 0;
  for (uint8_t b : data) {
    buf = (buf << 8) | b;
    nbits += 8;
    while (nbits >= c.bits) {
      nbits -= c.bits;
      out += c.alphabet[(buf >> nbits) & mask];
    }
    buf &= (1u << nbits) - 1;
  }
  if (nbits > 0) out += c.alphabet[(buf << (c.bits - nbits)) & mask];
  if (c.pad) {
    while (out.size() % chars_per_group(c.bits) != 0) out += '=';
  }
  return out;
}

Result<Bytes> bit_decode(const BitCodec& c, std::string_view text) {
  if (c.pad) {
    size_t data_len = text.find_last_not_of('=') + 1;  // npos + 1 == 0
    size_t group = chars_per_group(c.bits);
    if (text.size() - data_len != (group - data_len % group) % group) return fail("bad padding");
    text = text.substr(0, data_len);
  }
  const size_t nbytes = text.size() * c.bits / 8;
  if ((nbytes * 8 + c.bits - 1) / c.bits != text.size()) return fail("bad length");
  const auto table = reverse_table(c.alphabet, c.fold_case);
  Bytes out;
  out.reserve(nbytes);
  uint32_t buf = 0;
  int nbits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return fail("invalid character at " + std::to_string(i));
    buf = (buf << c.bits) | static_cast<uint32_t>(v);
    nbits += c.bits;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<uint8_t>(buf >> nbits));
      buf &= (1u << nbits) - 1;
    }
  }
  if (buf != 0) return fail("non-zero trailing bits");
  return out;
}

std::string radix_encode(const RadixCodec& c, BytesView data) {
  const auto base = static_cast<uint32_t>(c.alphabet.size());
  const auto [power, per_limb] = limb_power(base);
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  Limbs n;
  n.reserve((data.size() - zeros) / 4 + 1);
  for (size_t end = data.size(); end > zeros;) {  // 4 bytes per limb, from the end
    size_t begin = end >= zeros + 4 ? end - 4 : zeros;
    uint32_t limb = 0;
    for (size_t i = begin; i < end; ++i) limb = (limb << 8) | data[i];
    n.push_back(limb);
    end = begin;
  }
  while (!n.empty() && n.back() == 0) n.pop_back();
  std::string digits;  // least significant first
  while (!n.empty()) {
    uint32_t r = div_mod(n, power);
    for (int i = 0; i < per_limb; ++i) {
      digits += c.alphabet[r % base];
      r /= base;
    }
  }
  while (!digits.empty() && digits.back() == c.alphabet[0]) digits.pop_back();
  digits.append(zeros, c.alphabet[0]);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

Result<Bytes> radix_decode(const RadixCodec& c, std::string_view text) {
  const auto base = static_cast<uint32_t>(c.alphabet.size());
  const int per_limb = limb_power(base).second;
  const auto table = reverse_table(c.alphabet, c.fold_case);
  size_t zeros = 0;
  while (zeros < text.size() && table[static_cast<unsigned char>(text[zeros])] == 0) ++zeros;
  Limbs n;
  for (size_t i = zeros; i < text.size();) {
    uint32_t mul = 1, val = 0;
    for (int k = 0; k < per_limb && i < text.size(); ++k, ++i) {
      int v = table[static_cast<unsigned char>(text[i])];
      if (v == kInvalid) return fail("invalid character at " + std::to_string(i));
      mul *= base;
      val = val * base + static_cast<uint32_t>(v);
    }
    mul_add(n, mul, val);
  }
  Bytes out(zeros, 0);
  out.reserve(zeros + n.size() * 4);
  bool leading = true;
  for (size_t i = n.size(); i-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      auto b = static_cast<uint8_t>(n[i] >> shift);
      if (leading && b == 0) continue;
      leading = false;
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace detail

std::string base58_encode(BytesView data) { return detail::radix_encode(detail::kBase58Btc, data); }

Result<Bytes> base58_decode(std::string_view text) {
  auto r = detail::radix_decode(detail::kBase58Btc, text);
  if (!r) return fail("base58: " + r.error().message());
  return r;
}

std::string base32_encode(BytesView data) { return detail::bit_encode(detail::kBase32, data); }

Result<Bytes> base32_decode(std::string_view text) {
  auto r = detail::bit_decode(detail::kBase32, text);
  if (!r) return fail("base32: " + r.error().message());
  return r;
}

std::string hex_encode(BytesView data) { return detail::bit_encode(detail::kBase16, data); }

Result<Bytes> hex_decode(std::string_view text) {
  auto r = detail::bit_decode(detail::kBase16, text);
  if (!r) return fail("hex: " + r.error().message());
  return r;
}

}  // namespace kb::p2p
