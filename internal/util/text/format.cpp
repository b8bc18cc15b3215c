#include "internal/util/text/format.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "internal/util/text/utf8.hpp"

namespace kb::util {

namespace {

using detail::FormatArg;
using Kind = FormatArg::Kind;

// Index 16 is the letter of the "0x" prefix.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
// A width or precision beyond this ends the directive as if the verb were missing; it
// keeps a mistyped format from allocating without bound.
constexpr int kMaxNumber = 1'000'000;

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

bool is_text_verb(char32_t verb) { return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q'; }

void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerDigits[(v >> shift) & 0xF];
}

// --- Quoting ---

void append_escaped_rune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && is_print(r)) : is_print(r)) {
    append_rune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    append_hex(out, r, 2);
  } else if (!valid_rune(r)) {
    out += "\\u";
    append_hex(out, kRuneError, 4);
  } else if (r < 0x10000) {
    out += "\\u";
    append_hex(out, r, 4);
  } else {
    out += "\\U";
    append_hex(out, r, 8);
  }
}

std::string quote_text(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s.substr(i));
    if (!r.valid) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      append_escaped_rune(out, r.value, '"', ascii_only);
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string quote_rune(char32_t r, bool ascii_only) {
  if (!valid_rune(r)) r = kRuneError;
  std::string out = "'";
  append_escaped_rune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Whether s can be written between backquotes unchanged: one line, no control
// characters but tab, no backquote, valid UTF-8 and no byte order mark.
bool can_backquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s.substr(i));
    i += r.width;
    if (r.width > 1) {
      if (r.value == 0xFEFF) return false;
      continue;
    }
    if (!r.valid) return false;
    if ((r.value < ' ' && r.value != '\t') || r.value == '`' || r.value == 0x7F) return false;
  }
  return true;
}

// --- Floating point ---

// Shortest (prec < 0) or fixed-precision conversion of a non-negative finite value.
template <class F>
std::string chars(F v, std::chars_format fmt, int prec) {
  std::string buf(static_cast<std::size_t>(prec < 0 ? 400 : 400 + prec), '\0');
  char* const first = buf.data();
  char* const last = first + buf.size();
  const auto r = prec < 0 ? std::to_chars(first, last, v, fmt) : std::to_chars(first, last, v, fmt, prec);
  buf.resize(static_cast<std::size_t>(r.ptr - first));
  return buf;
}

// Decimal digits d (no trailing zeros) and decimal point position dp: value = 0.d × 10^dp.
// Zero has no digits and dp 0.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits parse_scientific(std::string_view sci) {
  const std::size_t e = sci.find('e');
  Digits out;
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) return out;
  int exp = 0;
  std::string_view tail = sci.substr(e + 1);
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  std::from_chars(tail.data(), tail.data() + tail.size(), exp);
  out.dp = exp + 1;
  return out;
}

std::string layout_e(const Digits& g, int prec, char e) {
  const int nd = static_cast<int>(g.d.size());
  std::string s(1, nd == 0 ? '0' : g.d[0]);
  if (prec > 0) {
    s += '.';
    const int m = std::min(nd, prec + 1);
    int i = 1;
    if (i < m) {
      s.append(g.d, 1, static_cast<std::size_t>(m - 1));
      i = m;
    }
    s.append(static_cast<std::size_t>(std::max(prec + 1 - i, 0)), '0');
  }
  s += e;
  int exp = nd == 0 ? 0 : g.dp - 1;
  s += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) s += '0';
  s += std::to_string(exp);
  return s;
}

std::string layout_f(const Digits& g, int prec) {
  const int nd = static_cast<int>(g.d.size());
  std::string s;
  if (g.dp > 0) {
    const int m = std::min(nd, g.dp);
    s.append(g.d, 0, static_cast<std::size_t>(m));
    s.append(static_cast<std::size_t>(g.dp - m), '0');
  } else {
    s += '0';
  }
  if (prec > 0) {
    s += '.';
    for (int i = 0; i < prec; ++i) {
      const int j = g.dp + i;
      s += j >= 0 && j < nd ? g.d[static_cast<std::size_t>(j)] : '0';
    }
  }
  return s;
}

// %g: the shortest form, or prec significant digits; exponent form for small and large
// exponents (below -4, or at least the precision, 6 for the shortest form, as in Go).
template <class F>
std::string format_g(F v, int prec, bool upper) {
  const bool shortest = prec < 0;
  if (prec == 0) prec = 1;
  const Digits g = parse_scientific(chars(v, std::chars_format::scientific, shortest ? -1 : prec - 1));
  const int nd = static_cast<int>(g.d.size());
  if (shortest) prec = nd;
  int eprec = prec;
  if (eprec > nd && nd >= g.dp) eprec = nd;
  if (shortest) eprec = 6;
  const int exp = g.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    return layout_e(g, prec - 1, upper ? 'E' : 'e');
  }
  if (prec > g.dp) prec = nd;
  return layout_f(g, std::max(prec - g.dp, 0));
}

template <class F>
std::string format_finite(F v, char conv, int prec) {
  switch (conv) {
    case 'e':
    case 'E': {
      std::string s = chars(v, std::chars_format::scientific, prec);
      if (conv == 'E') std::replace(s.begin(), s.end(), 'e', 'E');
      return s;
    }
    case 'f':
      return chars(v, std::chars_format::fixed, prec);
    default:
      return format_g(v, prec, conv == 'G');
  }
}

// The number with its sign ("-" only when negative); "+Inf", "-Inf", "NaN".
std::string float_text(double v, bool f32, char conv, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const std::string sign = std::signbit(v) ? "-" : "";
  const double a = std::fabs(v);
  return sign + (f32 ? format_finite(static_cast<float>(a), conv, prec) : format_finite(a, conv, prec));
}

// Reads a decimal number at format[i...]; one too large ends the directive (i = end).
void parse_number(std::string_view format, std::size_t& i, int& num, bool& present) {
  num = 0;
  present = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (num > kMaxNumber) {
      num = 0;
      present = false;
      i = format.size();
      return;
    }
    num = num * 10 + (format[i] - '0');
    present = true;
  }
}

// --- The printer ---

class Printer {
 public:
  explicit Printer(bool wrap_errors) : wrap_errors_(wrap_errors) {}

  void run(std::string_view format, std::span<const FormatArg> args);
  std::string& text() { return out_; }
  const kb::Error* wrapped() const { return wrapped_; }

 private:
  void print_arg(const FormatArg& a, char32_t verb);
  void bad_verb(const FormatArg& a, char32_t verb);
  void print_extra(std::span<const FormatArg> extra);
  void print_integer(const FormatArg& a, std::uint64_t u, bool is_signed, char32_t verb);
  void print_float(const FormatArg& a, char32_t verb);
  void print_text(const FormatArg& a, std::string_view s, char32_t verb);
  void print_bytes(const FormatArg& a, char32_t verb);
  template <class Element>
  void print_sequence(std::size_t n, const Element& element, char32_t verb);

  void fmt_integer(std::uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  void fmt_s(std::string_view s);
  void fmt_sx(std::string_view s, std::string_view digits);
  void fmt_q(std::string_view s);
  std::string_view truncate(std::string_view s) const;
  void write_padding(int n);
  void pad(std::string_view s);

  std::string out_;
  Spec spec_;
  bool wrap_errors_;
  bool erroring_ = false;  // inside a "%!verb(type=value)": print raw values
  const kb::Error* wrapped_ = nullptr;
};

void Printer::run(std::string_view format, std::span<const FormatArg> args) {
  std::size_t next = 0;
  const std::size_t end = format.size();
  std::size_t i = 0;
  while (i < end) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out_.append(format.substr(i));
      break;
    }
    out_.append(format.substr(i, percent - i));
    i = percent + 1;

    spec_ = {};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#')
        spec_.sharp = true;
      else if (c == '0')
        spec_.zero = true;
      else if (c == '+')
        spec_.plus = true;
      else if (c == '-')
        spec_.minus = true;
      else if (c == ' ')
        spec_.space = true;
      else
        break;
    }
    parse_number(format, i, spec_.wid, spec_.wid_present);
    if (i + 1 < end && format[i] == '.') {
      ++i;
      parse_number(format, i, spec_.prec, spec_.prec_present);
      spec_.prec_present = true;  // "%.f" means precision 0
    }
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t width = 1;
    if (verb >= 0x80) {
      const Rune r = decode_rune(format.substr(i));
      verb = r.value;
      width = r.width;
    }
    i += width;

    if (verb == '%') {
      out_ += '%';  // takes no argument and ignores width and precision
      continue;
    }
    if (next >= args.size()) {
      out_ += "%!";
      append_rune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // %#v and %+v have no form of their own here.
      spec_.sharp = false;
      spec_.plus = false;
    }
    print_arg(args[next++], verb);
  }
  if (next < args.size()) print_extra(args.subspan(next));
}

void Printer::print_extra(std::span<const FormatArg> extra) {
  spec_ = {};
  out_ += "%!(EXTRA ";
  for (std::size_t k = 0; k < extra.size(); ++k) {
    if (k > 0) out_ += ", ";
    if (extra[k].kind == Kind::Nil) {
      out_ += "<nil>";
      continue;
    }
    out_ += extra[k].type;
    out_ += '=';
    print_arg(extra[k], 'v');
  }
  out_ += ')';
}

void Printer::print_arg(const FormatArg& a, char32_t verb) {
  if (a.kind == Kind::Nil) {
    if (verb == 'v' || verb == 'T')
      pad("<nil>");
    else
      bad_verb(a, verb);
    return;
  }
  if (verb == 'T') {
    pad(a.type);
    return;
  }
  if (verb == 'w') {
    if (!wrap_errors_ || erroring_ || a.kind != Kind::Error) {
      bad_verb(a, verb);
      return;
    }
    if (!wrapped_) wrapped_ = a.error;
    verb = 'v';
  }
  switch (a.kind) {
    case Kind::Bool:
      if (verb == 't' || verb == 'v')
        pad(a.u ? "true" : "false");
      else
        bad_verb(a, verb);
      return;
    case Kind::Int:
      print_integer(a, static_cast<std::uint64_t>(a.i), true, verb);
      return;
    case Kind::Uint:
      print_integer(a, a.u, false, verb);
      return;
    case Kind::Float:
      print_float(a, verb);
      return;
    case Kind::Text:
      print_text(a, a.text, verb);
      return;
    case Kind::Bytes:
      print_bytes(a, verb);
      return;
    case Kind::Error:
      print_text(a, a.error->message(), verb);
      return;
    case Kind::Duration:
      // A duration is a number of nanoseconds that prints itself under the text verbs.
      if (is_text_verb(verb) && !erroring_)
        print_text(a, format_duration(std::chrono::nanoseconds(a.i)), verb);
      else
        print_integer(a, static_cast<std::uint64_t>(a.i), true, verb);
      return;
    case Kind::Stringer:
      print_text(a, a.to_text(a.object), verb);
      return;
    case Kind::List:
      print_sequence(
          a.size, [&](std::size_t k) { return a.element(a.object, k); }, verb);
      return;
    case Kind::Nil:
      return;
  }
}

void Printer::bad_verb(const FormatArg& a, char32_t verb) {
  const bool was_erroring = erroring_;
  erroring_ = true;
  out_ += "%!";
  append_rune(out_, verb);
  out_ += '(';
  if (a.kind == Kind::Nil) {
    out_ += "<nil>";
  } else {
    out_ += a.type;
    out_ += '=';
    print_arg(a, 'v');
  }
  out_ += ')';
  erroring_ = was_erroring;
}

template <class Element>
void Printer::print_sequence(std::size_t n, const Element& element, char32_t verb) {
  out_ += '[';
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out_ += ' ';
    print_arg(element(k), verb);
  }
  out_ += ']';
}

void Printer::print_integer(const FormatArg& a, std::uint64_t u, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      fmt_integer(u, 10, is_signed, verb, kLowerDigits);
      return;
    case 'b':
      fmt_integer(u, 2, is_signed, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      fmt_integer(u, 8, is_signed, verb, kLowerDigits);
      return;
    case 'x':
      fmt_integer(u, 16, is_signed, verb, kLowerDigits);
      return;
    case 'X':
      fmt_integer(u, 16, is_signed, verb, kUpperDigits);
      return;
    case 'c':
    case 'q': {
      const char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      std::string s;
      if (verb == 'c')
        append_rune(s, r);
      else
        s = quote_rune(r, spec_.plus);
      pad(s);
      return;
    }
    default:
      bad_verb(a, verb);
      return;
  }
}

void Printer::fmt_integer(std::uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  // Two ways to ask for leading zeros: a precision ("%.3d") or the zero flag with a
  // width ("%03d"); with both, the precision wins and the padding is blanks.
  int prec = 0;
  if (spec_.prec_present) {
    prec = spec_.prec;
    if (prec == 0 && u == 0) {
      const bool zero = spec_.zero;
      spec_.zero = false;
      write_padding(spec_.wid);
      spec_.zero = zero;
      return;
    }
  } else if (spec_.zero && !spec_.minus && spec_.wid_present) {
    prec = spec_.wid;
    if (negative || spec_.plus || spec_.space) --prec;  // room for the sign
  }
  std::string s;  // written backwards
  do {
    s += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  if (static_cast<int>(s.size()) < prec) s.append(static_cast<std::size_t>(prec) - s.size(), '0');
  if (spec_.sharp) {
    if (base == 2) s += "b0";
    if (base == 8 && s.back() != '0') s += '0';
    if (base == 16) {
      s += digits[16];
      s += '0';
    }
  }
  if (verb == 'O') s += "o0";
  if (negative)
    s += '-';
  else if (spec_.plus)
    s += '+';
  else if (spec_.space)
    s += ' ';
  std::reverse(s.begin(), s.end());
  const bool zero = spec_.zero;
  spec_.zero = false;  // zero padding already happened above, as digits
  pad(s);
  spec_.zero = zero;
}

void Printer::print_float(const FormatArg& a, char32_t verb) {
  char conv = 'g';
  int prec = -1;
  switch (verb) {
    case 'v':
      break;
    case 'g':
    case 'G':
      conv = static_cast<char>(verb);
      break;
    case 'e':
    case 'E':
    case 'f':
      conv = static_cast<char>(verb);
      prec = 6;
      break;
    case 'F':
      conv = 'f';
      prec = 6;
      break;
    default:
      bad_verb(a, verb);
      return;
  }
  if (spec_.prec_present) prec = spec_.prec;
  std::string num = float_text(a.f, a.is_float32, conv, prec);
  if (num[0] != '-' && num[0] != '+') num.insert(0, 1, '+');
  if (spec_.space && num[0] == '+' && !spec_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are never zero-padded; NaN shows a sign only when asked.
    const bool zero = spec_.zero;
    spec_.zero = false;
    if (num[1] == 'N' && !spec_.space && !spec_.plus) num.erase(0, 1);
    pad(num);
    spec_.zero = zero;
    return;
  }
  if (spec_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (spec_.zero && !spec_.minus && spec_.wid_present && spec_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      write_padding(spec_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::print_text(const FormatArg& a, std::string_view s, char32_t verb) {
  // The zero flag does not apply to texts.
  const bool zero = spec_.zero;
  spec_.zero = false;
  switch (verb) {
    case 'v':
    case 's':
      fmt_s(s);
      break;
    case 'x':
      fmt_sx(s, kLowerDigits);
      break;
    case 'X':
      fmt_sx(s, kUpperDigits);
      break;
    case 'q':
      fmt_q(s);
      break;
    default:
      bad_verb(a, verb);
      break;
  }
  spec_.zero = zero;
}

void Printer::print_bytes(const FormatArg& a, char32_t verb) {
  if (verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
    print_text(a, a.text, verb);
    return;
  }
  print_sequence(
      a.text.size(),
      [&](std::size_t k) {
        FormatArg b;
        b.kind = Kind::Uint;
        b.type = "uint8";
        b.u = static_cast<unsigned char>(a.text[k]);
        return b;
      },
      verb);
}

std::string_view Printer::truncate(std::string_view s) const {
  if (!spec_.prec_present) return s;
  std::size_t i = 0;
  for (int n = 0; n < spec_.prec && i < s.size(); ++n) i += decode_rune(s.substr(i)).width;
  return s.substr(0, i);
}

void Printer::fmt_s(std::string_view s) { pad(truncate(s)); }

void Printer::fmt_sx(std::string_view s, std::string_view digits) {
  // The precision limits the number of bytes encoded; ' ' separates bytes and '#'
  // adds 0x (to each byte when both are set).
  std::size_t length = s.size();
  if (spec_.prec_present && static_cast<std::size_t>(spec_.prec) < length)
    length = static_cast<std::size_t>(spec_.prec);
  if (length == 0) {
    if (spec_.wid_present) write_padding(spec_.wid);
    return;
  }
  std::size_t width = 2 * length;
  if (spec_.space) {
    if (spec_.sharp) width *= 2;
    width += length - 1;
  } else if (spec_.sharp) {
    width += 2;
  }
  const int fill = spec_.wid_present ? spec_.wid - static_cast<int>(width) : 0;
  if (!spec_.minus) write_padding(fill);
  if (spec_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (std::size_t k = 0; k < length; ++k) {
    if (spec_.space && k > 0) {
      out_ += ' ';
      if (spec_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[k]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (spec_.minus) write_padding(fill);
}

void Printer::fmt_q(std::string_view s) {
  s = truncate(s);
  if (spec_.sharp && can_backquote(s)) {
    pad(std::string("`").append(s).append("`"));
    return;
  }
  pad(quote_text(s, spec_.plus));
}

void Printer::write_padding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<std::size_t>(n), spec_.zero && !spec_.minus ? '0' : ' ');
}

// Pads to the width, counted in runes, on the left or (with '-') on the right.
void Printer::pad(std::string_view s) {
  if (!spec_.wid_present || spec_.wid == 0) {
    out_ += s;
    return;
  }
  const int fill = spec_.wid - static_cast<int>(rune_count(s));
  if (!spec_.minus) {
    write_padding(fill);
    out_ += s;
  } else {
    out_ += s;
    write_padding(fill);
  }
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u == 0) return "0s";
  std::string out;  // written backwards
  const auto whole = [&](std::uint64_t v) {
    do {
      out += static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };
  // Writes the low `prec` decimal digits of v as a fraction without trailing zeros
  // (nothing at all when they are zero) and returns what is left of v.
  const auto fraction = [&](std::uint64_t v, int prec) {
    bool any = false;
    for (int k = 0; k < prec; ++k) {
      const char c = static_cast<char>('0' + v % 10);
      any = any || c != '0';
      if (any) out += c;
      v /= 10;
    }
    if (any) out += '.';
    return v;
  };
  if (u < 1'000'000'000) {
    // Below one second the unit shrinks: 1.5ms, 2µs, 40ns.
    if (u < 1'000) {
      out += "sn";
      whole(fraction(u, 0));
    } else if (u < 1'000'000) {
      out += "s\xB5\xC2";  // "µs" backwards
      whole(fraction(u, 3));
    } else {
      out += "sm";
      whole(fraction(u, 6));
    }
  } else {
    out += 's';
    u = fraction(u, 9);
    whole(u % 60);
    u /= 60;
    if (u > 0) {
      out += 'm';
      whole(u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit
        out += 'h';
        whole(u);
      }
    }
  }
  if (ns < 0) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

namespace detail {

std::string format_args(std::string_view format, std::span<const FormatArg> args) {
  Printer p(false);
  p.run(format, args);
  return std::move(p.text());
}

kb::Error errorf_args(std::string_view format, std::span<const FormatArg> args) {
  Printer p(true);
  p.run(format, args);
  if (p.wrapped()) return kb::Error::wrap(std::move(p.text()), *p.wrapped());
  return kb::Error(std::move(p.text()));
}

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace detail

}  // namespace kb::util
