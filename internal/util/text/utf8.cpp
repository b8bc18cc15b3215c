#include "internal/util/text/utf8.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kb::util {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Ranges of code points that do not print as themselves (see is_print).
constexpr std::pair<char32_t, char32_t> kNotPrintable[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

}  // namespace

Rune decode_rune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0, false};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{kRuneError, 1, false};
  // The allowed range of the second byte depends on the first (no overlongs,
  // no surrogates, nothing above U+10FFFF).
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < need || b(1) < lo || b(1) > hi) return bad;
  for (std::size_t i = 2; i < need; ++i) {
    if (!continuation(b(i))) return bad;
  }
  char32_t r = c0 & (0x7F >> need);
  for (std::size_t i = 1; i < need; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, need, true};
}

bool valid_rune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void append_rune(std::string& out, char32_t r) {
  if (!valid_rune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : decode_rune(s.substr(i)).width;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decode_rune(s.substr(i));
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

std::string cut_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  constexpr std::string_view kEllipsis = "\u2026";
  const bool marked = limit >= kEllipsis.size();
  const std::size_t room = marked ? limit - kEllipsis.size() : limit;
  std::size_t end = 0;
  while (end < s.size()) {
    const Rune r = decode_rune(s.substr(end));
    if (end + r.width > room) break;
    end += r.width;
  }
  std::string out(s.substr(0, end));
  if (marked) out += kEllipsis;
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.width));
    } else {
      append_rune(out, kRuneError);
    }
    i += r.width;
  }
  return out;
}

bool is_print(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if (r > kMaxRune) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF of every plane
  // The last range that starts at or before r decides.
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                                    [](char32_t v, const auto& range) { return v < range.first; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return r > it->second;
}

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decode_rune(s);
    if (!r.valid || !is_space(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most 4 bytes back).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && continuation(static_cast<unsigned char>(s[start]))) --start;
    const Rune r = decode_rune(s.substr(start));
    if (!r.valid || start + r.width != s.size() || !is_space(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < s.size();) {
    const Rune r = decode_rune(s.substr(at));
    const bool space = r.valid && is_space(r.value);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += r.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace kb::util
