#include "internal/settings/datetime.hpp"

#include <ctime>

namespace kb::settings {

namespace chr = std::chrono;

namespace {

// Reads exactly n digits at s[pos].
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

void append_digits(std::string& out, long long v, int width) {
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out.append(static_cast<std::size_t>(width) - d.size(), '0');
  out += d;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const chr::year_month_day ymd{chr::year(*year), chr::month(static_cast<unsigned>(*month)),
                                chr::day(static_cast<unsigned>(*day))};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    const std::size_t start = ++pos;
    int scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<long long>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  chr::minutes offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else {
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || s[pos + 3] != ':') return std::nullopt;
    const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = chr::minutes(*oh * 60 + *om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  }
  if (pos != s.size()) return std::nullopt;

  const chr::sys_seconds local = chr::sys_days(ymd) + chr::hours(*hour) + chr::minutes(*minute) + chr::seconds(*second);
  return DateTime{local - offset, static_cast<std::int32_t>(nanos), offset};
}

std::string format_rfc3339(const DateTime& t) {
  const auto local = t.utc + t.offset;
  const auto day = chr::floor<chr::days>(local);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{local - day};
  std::string out;
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  append_digits(out, hms.hours().count(), 2);
  out += ':';
  append_digits(out, hms.minutes().count(), 2);
  out += ':';
  append_digits(out, hms.seconds().count(), 2);
  if (const auto ns = t.nanos; ns != 0) {
    std::string frac;
    append_digits(frac, ns, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset == chr::minutes(0)) {
    out += 'Z';
  } else {
    const auto m = t.offset.count() < 0 ? -t.offset.count() : t.offset.count();
    out += t.offset.count() < 0 ? '-' : '+';
    append_digits(out, m / 60, 2);
    out += ':';
    append_digits(out, m % 60, 2);
  }
  return out;
}

std::optional<std::string> normalize_rfc3339(std::string_view text) {
  const auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return format_rfc3339(*t);
}

std::string rfc3339_now() { return rfc3339_at(chr::system_clock::now()); }

std::string rfc3339_at(chr::system_clock::time_point t) {
  const std::time_t secs = chr::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto secs_part = chr::floor<chr::seconds>(t);
  const auto nanos = chr::duration_cast<chr::nanoseconds>(t - secs_part).count();
  return format_rfc3339({secs_part, static_cast<std::int32_t>(nanos), chr::minutes(tm.tm_gmtoff / 60)});
}

}  // namespace kb::settings
