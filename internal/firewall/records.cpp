#include "internal/firewall/records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/util/text/utf8.hpp"

namespace kb::firewall {
namespace {

// A decimal integer with an optional sign; anything else reads as 0.
int field_int(std::string_view s) {
  s = util::trim_space(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string clean_rule_path(std::string_view p) {
  std::string s(p);
  std::ranges::replace(s, '/', '\\');
  const bool rooted = !s.empty() && s.front() == '\\';
  std::vector<std::string_view> parts;
  std::string_view rest = s;
  while (!rest.empty()) {
    const auto sep = rest.find('\\');
    const std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "\\" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<FirewallRule> parse_firewall_lines(std::string_view output) {
  std::vector<FirewallRule> rules;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = util::trim_space(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    std::vector<std::string_view> f;
    std::string_view rest = line;
    for (;;) {
      const auto bar = rest.find('|');
      f.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest = rest.substr(bar + 1);
    }
    if (f.size() < 8) continue;
    FirewallRule r;
    r.name = f[0];
    r.app = f[1];
    r.action = field_int(f[2]);
    r.protocol = field_int(f[3]);
    r.profiles = field_int(f[4]);
    r.enabled = equal_fold_ascii(util::trim_space(f[5]), "true");
    r.inbound = field_int(f[6]) == 1;
    r.group = f[7];
    rules.push_back(std::move(r));
  }
  return rules;
}

FirewallState evaluate_firewall(const std::string& exe, const std::vector<FirewallRule>& rules,
                                const FileExists& exists) {
  FirewallState st{"none", exe, "", ""};
  bool tcp = false, udp = false;
  int mask = 0;
  for (const auto& r : rules) {
    if (!r.enabled || !r.inbound || !same_path(r.app, exe)) continue;
    if (r.action == kActionBlock) {
      st.status = "blocked";
      return st;
    }
    if (r.action != kActionAllow) continue;
    tcp = tcp || r.protocol == kProtoTcp || r.protocol == kProtoAny;
    udp = udp || r.protocol == kProtoUdp || r.protocol == kProtoAny;
    mask |= r.profiles;
  }
  if (tcp && udp) {
    st.status = "ok";
    st.mode = (mask & 4) != 0 || mask == kProfilesAll ? "public" : "private";
    return st;
  }
  for (const auto& r : rules) {
    if (r.group == kGroup && r.action == kActionAllow && !same_path(r.app, exe) && !exists(r.app)) {
      st.status = "wrongpath";
      st.rule_exe = r.app;
      break;
    }
  }
  return st;
}

bool same_path(std::string_view a, std::string_view b) {
  return equal_fold_ascii(clean_rule_path(a), clean_rule_path(b));
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kb::firewall
