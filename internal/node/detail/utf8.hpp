// UTF-8 walking as the node's text rules need it: each byte of an invalid sequence is
// one replacement rune of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kb::node::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value = 0;
  std::size_t width = 0;  // bytes taken from the input; 1 for an invalid byte
  bool valid = false;
};

// Decodes the rune at the front of `s` (which must not be empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
Rune decode_rune(std::string_view s);

void append_rune(std::string& out, char32_t r);

// White space as Unicode defines it (the Go unicode.IsSpace set).
bool is_space(char32_t r);

// C0 controls, DEL and the C1 controls.
inline bool is_control(char32_t r) { return r < 32 || r == 127 || (r >= 128 && r <= 159); }

// `s` without leading and trailing white space.
std::string_view trim_space(std::string_view s);

// The pieces of `s` between runs of white space; none when it is all white space.
std::vector<std::string_view> fields(std::string_view s);

// Number of runes in `s`.
std::size_t rune_count(std::string_view s);

}  // namespace kb::node::detail
