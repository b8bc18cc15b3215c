// The ARP and routing tables: the "/proc" files where they exist, else the output of
// "arp" and "route" under a deadline.
#include <optional>

#include <fmt/format.h>

#include "internal/lan/homenet.hpp"
#include "internal/lan/netaddr.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/utf8.hpp"
#include "internal/winutil/runner.hpp"

namespace kb::lan {

namespace {

constexpr std::string_view kNoMac = "00:00:00:00:00:00";
constexpr std::string_view kAnyRoute = "00000000";

// The lines after the first, split at white space.
template <class F>
void for_each_row(std::string_view text, F f) {
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    if (f(util::fields(line))) return;
  }
}

std::optional<std::string> command_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto run = winutil::run_with_deadline(argv, winutil::Capture::stdout_only, limit);
  if (!run || run->status != 0) return std::nullopt;
  return run->output;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// White space as the pattern's \s: blank, tab, line feed, form feed, carriage return.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The length of "digits.digits.digits.digits" at the start of s, 0 when there is none.
std::size_t ipv4_run(std::string_view s) {
  std::size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= s.size() || s[i] != '.') return 0;
      ++i;
    }
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return 0;
  }
  return i;
}

// The length of six pairs of hexadecimal digits joined by "-" at the start of s, or 0.
std::size_t dashed_mac_run(std::string_view s) {
  if (s.size() < 17) return 0;
  for (std::size_t i = 0; i < 17; ++i) {
    const bool ok = i % 3 == 2 ? s[i] == '-' : is_hex(s[i]);
    if (!ok) return 0;
  }
  return 17;
}

}  // namespace

std::map<std::string, std::string> parse_proc_arp(std::string_view text) {
  std::map<std::string, std::string> table;
  for_each_row(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() >= 4 && f[3] != kNoMac) table[std::string(f[0])] = ascii_lower(f[3]);
    return false;
  });
  return table;
}

std::map<std::string, std::string> parse_arp_output(std::string_view text) {
  std::map<std::string, std::string> table;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ip_len = ipv4_run(text.substr(i));
    if (ip_len == 0) {
      ++i;
      continue;
    }
    std::size_t j = i + ip_len;
    const std::size_t blanks_from = j;
    while (j < text.size() && is_blank(text[j])) ++j;
    const std::size_t mac_len = j > blanks_from ? dashed_mac_run(text.substr(j)) : 0;
    if (mac_len == 0) {
      ++i;
      continue;
    }
    std::string mac = ascii_lower(text.substr(j, mac_len));
    std::ranges::replace(mac, '-', ':');
    table[std::string(text.substr(i, ip_len))] = std::move(mac);
    i = j + mac_len;
  }
  return table;
}

std::map<std::string, std::string> arp_table(const NetSources& src) {
  if (auto text = util::read_file(src.arp_file)) return parse_proc_arp(*text);
  if (auto out = command_output(src.arp_command, src.command_deadline)) return parse_arp_output(*out);
  return {};
}

std::string parse_proc_route(std::string_view text) {
  std::string gateway;
  for_each_row(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 3 || f[1] != kAnyRoute || f[2] == kAnyRoute) return false;
    std::uint32_t v = 0;
    for (char c : f[2]) {
      if (!is_hex(c) || v > 0x0FFFFFFF) return false;
      v = (v << 4) | static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    gateway = fmt::format("{}.{}.{}.{}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return true;
  });
  return gateway;
}

std::string parse_route_output(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto f = util::fields(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (f.size() >= 3 && f[0] == "0.0.0.0" && f[1] == "0.0.0.0" && parse_ip(f[2])) return std::string(f[2]);
  }
  return {};
}

std::string default_gateway(const NetSources& src) {
  if (auto text = util::read_file(src.route_file)) {
    if (auto gw = parse_proc_route(*text); !gw.empty()) return gw;
  }
  if (auto out = command_output(src.route_command, src.command_deadline)) return parse_route_output(*out);
  return {};
}

std::string gateway_kind(std::string_view ip) {
  // Four decimal numbers a.b.c.d, as a scan of "%d.%d.%d.%d" reads them: blanks before
  // each, an optional sign; what follows the fourth is ignored.
  long n[4] = {};
  std::size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= ip.size() || ip[i] != '.') return "router";
      ++i;
    }
    while (i < ip.size() && (ip[i] == ' ' || ip[i] == '\t' || ip[i] == '\r')) ++i;
    bool negative = false;
    if (i < ip.size() && (ip[i] == '+' || ip[i] == '-')) negative = ip[i++] == '-';
    const std::size_t start = i;
    long v = 0;
    while (i < ip.size() && is_digit(ip[i])) {
      v = std::min(v * 10 + (ip[i] - '0'), 1L << 40);
      ++i;
    }
    if (i == start) return "router";
    n[k] = negative ? -v : v;
  }
  if (n[0] == 172 && n[1] == 20 && n[2] == 10 && n[3] < 16) return "iphone";
  if (ip == "192.168.43.1") return "android";
  return "router";
}

}  // namespace kb::lan
