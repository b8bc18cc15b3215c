#include "internal/util/text/json.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "internal/util/text/text.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::util {

namespace {

constexpr int kMaxDepth = 10000;
constexpr std::string_view kHex = "0123456789abcdef";

void write_text(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of characters that need no escape goes in at once.
    std::size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      // Controls, and the HTML-sensitive characters so that a text never closes a
      // script or starts markup where the JSON is embedded.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const Rune r = decode_rune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";  // line separators break JavaScript
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
}

void write_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // A one-digit negative exponent loses its leading zero: "1e-07" becomes "1e-7".
  const std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
    return;
  }
  out.append(text);
}

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      write_float(out, v.get<double>());
      return;
    case Json::value_t::string:
      write_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      out += '[';
      bool first = true;
      for (std::uint8_t b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
    case Json::value_t::array:
      out += "[]";  // only empty ones come here
      return;
    case Json::value_t::object:
      out += "{}";
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

// indent < 0: compact. Walks with its own stack, so deep nesting cannot overflow the
// thread's stack.
void write_value(std::string& out, const Json& root, int indent) {
  struct Level {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Level> levels;
  const Json* pending = &root;
  for (;;) {
    if (pending) {
      const Json& v = *pending;
      pending = nullptr;
      if ((v.is_array() || v.is_object()) && !v.empty()) {
        out += v.is_array() ? '[' : '{';
        levels.push_back({&v, v.cbegin()});
      } else {
        write_scalar(out, v);
      }
    }
    if (levels.empty()) return;
    Level& level = levels.back();
    const int depth = static_cast<int>(levels.size());
    if (level.next == level.container->cend()) {
      newline(out, indent, depth - 1);
      out += level.container->is_array() ? ']' : '}';
      levels.pop_back();
      continue;
    }
    if (level.next != level.container->cbegin()) out += ',';
    newline(out, indent, depth);
    if (level.container->is_object()) {
      write_text(out, level.next.key());
      out += indent < 0 ? ":" : ": ";
    }
    pending = &level.next.value();
    ++level.next;
  }
}

bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Every invalid UTF-8 byte becomes U+FFFD, as Go's decoder reads texts.
std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s.substr(i));
    if (!r.valid)
      append_rune(out, kRuneError);
    else
      out.append(s.substr(i, r.width));
    i += r.width;
  }
  return out;
}

}  // namespace

std::string dump_indent(const Json& value, int indent) {
  std::string out;
  write_value(out, value, indent < 0 ? 0 : indent);
  return out;
}

std::string dump_compact(const Json& value) {
  std::string out;
  write_value(out, value, -1);
  return out;
}

Result<Json> parse_json(std::string_view text) {
  if (too_deep(text)) return fail("parse json: exceeded max depth");
  std::string repaired;
  if (!valid_utf8(text)) {
    repaired = replace_invalid_utf8(text);
    text = repaired;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(std::string("parse json: ") + e.what());
  }
}

namespace {

// Raw scanning of text already known to be valid JSON.
std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the text literal that opens at `i`.
std::size_t skip_text(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that begins at `i`.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_text(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_text(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) return i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string_view> raw_member(std::string_view object, std::string_view key) {
  std::size_t i = skip_space(object, 0);
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  std::optional<std::string_view> folded;
  const std::string lower_key = ascii_lower(key);
  for (++i;;) {
    i = skip_space(object, i);
    if (i >= object.size() || object[i] != '"') return folded;
    const std::size_t name_end = skip_text(object, i);
    auto name = parse_json(object.substr(i, name_end - i));
    i = skip_space(object, name_end);
    if (i >= object.size() || object[i] != ':') return folded;
    i = skip_space(object, i + 1);
    const std::size_t value_end = skip_value(object, i);
    const std::string_view value = object.substr(i, value_end - i);
    if (name && name->is_string()) {
      const auto& n = name->get_ref<const std::string&>();
      if (n == key) return value;
      if (!folded && ascii_lower(n) == lower_key) folded = value;
    }
    i = skip_space(object, value_end);
    if (i >= object.size() || object[i] != ',') return folded;
    ++i;
  }
}

}  // namespace kb::util
