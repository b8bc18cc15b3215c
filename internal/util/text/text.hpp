// Small text helpers shared by the parsers of request values.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace kb::util {

// `s` as a whole signed decimal number, 0 when it is not one (or out of range).
inline std::int64_t decimal_or_zero(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// `s` with its ASCII letters in lower case.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// `s` without the white space (" \t\r\n\v\f") at its two ends.
inline std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// `s` with the three characters that XML and HTML markup give meaning to ("&", "<", ">")
// written as entities, so the text reads as typed; with `quotes`, also "'" and '"', for
// text that goes inside an attribute.
inline std::string escape_markup(std::string_view s, bool quotes = false) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += quotes ? "&#39;" : "'";
        break;
      case '"':
        out += quotes ? "&#34;" : "\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kb::util
