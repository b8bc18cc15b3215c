#include "internal/winutil/desktop_entry.hpp"

#include <vector>

namespace kb::winutil {

namespace {

struct ExecWord {
  std::string text;
  bool quoted = false;
  bool field_code = false;  // written as a field code such as %u, not as literal text
};

bool valid_utf8_text(std::string_view s) {
  // Round-tripping through the JSON reader would hide invalid bytes as U+FFFD; check
  // the bytes themselves.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Inside double quotes of an Exec line, these four are escaped with a backslash; "%"
// is doubled because field codes are expanded before the line is split.
std::string quote_exec_arg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Values of type string escape the backslash (and blanks, tabs and line ends) once
// more, before the quoting rules apply.
std::string escape_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) return std::nullopt;
    switch (v[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += v[i];
        break;  // left for the quoting rules
    }
  }
  return out;
}

// Splits an (unescaped) Exec value into words, expanding "%%" and keeping field codes.
std::optional<std::vector<ExecWord>> split_exec(std::string_view v) {
  std::vector<ExecWord> words;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] == ' ') {
      ++i;
      continue;
    }
    ExecWord w;
    if (v[i] == '"') {
      w.quoted = true;
      ++i;
      bool closed = false;
      while (i < v.size()) {
        const char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == v.size()) return std::nullopt;
          const char e = v[i++];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
          w.text += e;
        } else if (c == '%') {
          if (i == v.size() || v[i] != '%') return std::nullopt;  // no field codes in quotes
          ++i;
          w.text += '%';
        } else {
          w.text += c;
        }
      }
      if (!closed || (i < v.size() && v[i] != ' ')) return std::nullopt;
    } else {
      const std::size_t start = i;
      while (i < v.size() && v[i] != ' ') {
        const char c = v[i++];
        if (c == '%' && i < v.size() && v[i] == '%') ++i;
        w.text += c;
      }
      w.field_code = i - start == 2 && v[start] == '%';
    }
    words.push_back(std::move(w));
  }
  return words;
}

std::optional<std::string> exec_value(std::string_view entry) {
  bool in_main_group = false;
  while (!entry.empty()) {
    const std::size_t nl = entry.find('\n');
    std::string_view line = entry.substr(0, nl);
    entry = nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (key.ends_with(' ')) key.remove_suffix(1);
    if (key != "Exec") continue;
    std::string_view value = line.substr(eq + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string protocol_command(std::string_view exe) {
  std::string out = "\"";
  out += exe;
  out += "\" \"%1\"";
  return out;
}

Result<std::string> desktop_entry(std::string_view exe) {
  if (exe.empty() || exe[0] != '/') return fail("link handler: program path is not absolute");
  if (!valid_utf8_text(exe)) return fail("link handler: program path is not UTF-8");
  for (char c : exe) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return fail("link handler: program path has control characters");
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Kitebarrow\n";
  text += "Comment=Kitebarrow pairing link\n";
  text += "Exec=" + escape_value(quote_exec_arg(exe)) + " %u\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "MimeType=";
  text += kSchemeMimeType;
  text += ";\n";
  return text;
}

std::optional<std::string> desktop_entry_program(std::string_view entry) {
  const auto raw = exec_value(entry);
  if (!raw) return std::nullopt;
  const auto value = unescape_value(*raw);
  if (!value) return std::nullopt;
  const auto words = split_exec(*value);
  if (!words || words->size() != 2) return std::nullopt;
  const ExecWord& program = (*words)[0];
  const ExecWord& link = (*words)[1];
  if (!link.field_code || link.text != "%u" || program.text.empty() || program.text[0] != '/') return std::nullopt;
  return program.text;
}

}  // namespace kb::winutil
