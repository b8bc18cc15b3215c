#include "internal/update/manifest_json.hpp"

#include <cstdio>

#include "internal/util/text/utf8.hpp"

namespace kb::update {
namespace {

// Deeper documents are refused rather than walked on the stack.
constexpr int kMaxDepth = 512;

class ManifestDecoder {
 public:
  explicit ManifestDecoder(std::string_view s) : s_(s) {}

  bool value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return false;
    skip_blanks();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = JsonValue::Kind::string;
        return string(out.text);
      case 't':
        out.kind = JsonValue::Kind::boolean;
        out.flag = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::boolean;
        return literal("false");
      case 'n':
        out.kind = JsonValue::Kind::null;
        return literal("null");
      default:
        out.kind = JsonValue::Kind::number;
        return number(out.text);
    }
  }

 private:
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool digits() {
    const auto start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string& out) {
    const auto start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }
  bool hex4(char32_t& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<char32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // After "\u" and its four digits: a high surrogate joins a following low one; any other
  // surrogate is U+FFFD.
  bool unicode_escape(std::string& out) {
    char32_t r = 0;
    if (!hex4(r)) return false;
    if (r >= 0xD800 && r < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
      const auto mark = pos_;
      pos_ += 2;
      char32_t low = 0;
      if (!hex4(low)) return false;
      if (low >= 0xDC00 && low < 0xE000) {
        util::append_rune(out, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      pos_ = mark;  // the second escape stands on its own
    }
    util::append_rune(out, (r >= 0xD800 && r < 0xE000) ? util::kRuneError : r);
    return true;
  }
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u':
            if (!unicode_escape(out)) return false;
            break;
          default:
            return false;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const auto rune = util::decode_rune(s_.substr(pos_));
      util::append_rune(out, rune.value);
      pos_ += rune.width;
    }
  }
  bool array(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::array;
    ++pos_;
    if (eat(']')) return true;
    for (;;) {
      out.items.emplace_back();
      if (!value(out.items.back(), depth + 1)) return false;
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }
  bool object(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::object;
    ++pos_;
    if (eat('}')) return true;
    for (;;) {
      skip_blanks();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string name;
      if (!string(name)) return false;
      if (!eat(':')) return false;
      JsonValue v;
      if (!value(v, depth + 1)) return false;
      out.members.insert_or_assign(std::move(name), std::move(v));
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

void write_canonical_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto rune = util::decode_rune(s.substr(i));
      i += rune.width;
      if (rune.value == 0x2028 || rune.value == 0x2029) {
        out += rune.value == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        util::append_rune(out, rune.value);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u00%02x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_canonical(std::string& out, const JsonValue& v, bool top) {
  switch (v.kind) {
    case JsonValue::Kind::null:
      out += "null";
      return;
    case JsonValue::Kind::boolean:
      out += v.flag ? "true" : "false";
      return;
    case JsonValue::Kind::number:
      out += v.text;
      return;
    case JsonValue::Kind::string:
      write_canonical_string(out, v.text);
      return;
    case JsonValue::Kind::array: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write_canonical(out, v.items[i], false);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.members) {
        if (top && name == "sig") continue;
        if (!first) out += ',';
        first = false;
        write_canonical_string(out, name);
        out += ':';
        write_canonical(out, member, false);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<JsonValue> decode_first_value(std::string_view data) {
  JsonValue v;
  ManifestDecoder d(data);
  if (!d.value(v, 0)) return fail("invalid JSON");
  return v;
}

Result<std::string> canonical(const JsonValue& manifest) {
  if (manifest.kind != JsonValue::Kind::object && manifest.kind != JsonValue::Kind::null) {
    return fail("manifest is not an object");
  }
  if (manifest.kind == JsonValue::Kind::null) return std::string("{}");
  std::string out;
  write_canonical(out, manifest, true);
  return out;
}

}  // namespace kb::update
