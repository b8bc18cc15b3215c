// UTF-8 as Go reads it: decoding one rune at a time, where each byte of an invalid
// sequence is one U+FFFD of width 1; white space, controls and printability of runes;
// and the trimming and splitting of texts at Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kb::util {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t value = kRuneError;
  std::size_t width = 0;  // bytes taken from the input; 1 for an invalid byte
  bool valid = false;     // false for an invalid byte (a valid U+FFFD is valid)
};

// Decodes the rune at the start of `s`. An invalid, overlong, surrogate or truncated
// sequence gives {kRuneError, 1, false}, so callers step over one bad byte at a time;
// an empty `s` gives {kRuneError, 0, false}.
Rune decode_rune(std::string_view s);

// True for a code point that UTF-8 may encode (not a surrogate, not above U+10FFFF).
bool valid_rune(char32_t r);

// Appends the UTF-8 encoding of r; an invalid code point is written as U+FFFD.
void append_rune(std::string& out, char32_t r);

// The number of runes in s, each invalid byte counting as one.
std::size_t rune_count(std::string_view s);

bool valid_utf8(std::string_view s);

// `s` with each invalid byte replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// `s` when it has at most `limit` bytes; else its longest beginning that ends on a rune
// boundary (an invalid byte is a rune of its own) followed by "…", `limit` bytes at most
// in all.
std::string cut_utf8(std::string_view s, std::size_t limit);

// Whether a rune prints as itself inside a quoted text. This is a small table, not the
// full Unicode database: controls (C0, DEL, C1), spaces other than U+0020, format
// characters (soft hyphen, zero-width and bidirectional marks, word joiners, the BOM,
// interlinear annotation and a few script-specific ones), private-use areas,
// noncharacters and the unassigned planes 4 to 13 are not printable; every other
// code point is, including unassigned ones inside assigned planes.
bool is_print(char32_t r);

// White space as Unicode defines it (Go's unicode.IsSpace set).
bool is_space(char32_t r);

// C0 controls, DEL and the C1 controls.
inline bool is_control(char32_t r) { return r < 32 || r == 127 || (r >= 128 && r <= 159); }

// `s` without leading and trailing white space; invalid bytes are no space.
std::string_view trim_space(std::string_view s);

// The pieces of `s` between runs of white space; none when it is all white space.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace kb::util
