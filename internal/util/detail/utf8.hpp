// UTF-8 decoding and rune printability as the formatting and JSON helpers need them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kb::util::detail {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t value;
  std::size_t width;
};

// Decodes the rune at the start of `s`. An invalid, overlong, surrogate or truncated
// sequence gives {kRuneError, 1}, so callers step over one bad byte at a time; an empty
// `s` gives {kRuneError, 0}.
Rune decode_rune(std::string_view s);

// True for a code point that UTF-8 may encode (not a surrogate, not above U+10FFFF).
bool valid_rune(char32_t r);

// Appends the UTF-8 encoding of r; an invalid code point is written as U+FFFD.
void append_rune(std::string& out, char32_t r);

// The number of runes in s, each invalid byte counting as one.
std::size_t rune_count(std::string_view s);

bool valid_utf8(std::string_view s);

// Whether a rune prints as itself inside a quoted text. This is a small table, not the
// full Unicode database: controls (C0, DEL, C1), spaces other than U+0020, format
// characters (soft hyphen, zero-width and bidirectional marks, word joiners, the BOM,
// interlinear annotation and a few script-specific ones), private-use areas,
// noncharacters and the unassigned planes 4 to 13 are not printable; every other
// code point is, including unassigned ones inside assigned planes.
bool is_print(char32_t r);

}  // namespace kb::util::detail
