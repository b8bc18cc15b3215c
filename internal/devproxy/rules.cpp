// The HTTP proxy's rules on texts: keys, hosts, queries, cookies, locations, the page.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/devproxy/devproxy.hpp"
#include "internal/util/text/text.hpp"

namespace kb::devproxy::detail {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded ("+" as space); nullopt for a bad escape.
std::optional<std::string> query_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The query's pairs in order; pairs that do not decode are left out.
QueryPairs parse_query(std::string_view q) {
  QueryPairs out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const auto eq = part.find('=');
    auto k = query_unescape(part.substr(0, eq));
    auto v = query_unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

bool has_key(const QueryPairs& pairs, std::string_view key) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
}

// Keys sorted (stably, so one key's values keep their order), each pair escaped.
std::string encode_query(QueryPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += query_escape(k);
    out += '=';
    out += query_escape(v);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string html_escape(std::string_view s) { return util::escape_markup(s, true); }

}  // namespace

std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool ok_key(std::string_view got, std::string_view key) {
  if (got.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ key[i]);
  return diff == 0;
}

bool host_allowed(std::string_view host) {
  if (host.empty() || host.front() == '[') return false;
  const auto colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) return false;
  const auto name = host.substr(0, colon);
  return name == "127.0.0.1" || name == "localhost";
}

std::string safe_next(std::string_view next) {
  if (next.empty() || next.front() != '/' || next.starts_with("//")) return "/";
  // A backslash reads as "/" to browsers, and they drop tabs and line breaks from an
  // address: either would turn "/\host" or "/<TAB>/host" into another site. Control
  // characters would also end the Location header early.
  for (unsigned char c : next) {
    if (c == '\\' || c < 0x20 || c == 0x7f) return "/";
  }
  return std::string(next);
}

std::string query_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string query_param(std::string_view query, std::string_view key) {
  for (auto& [k, v] : parse_query(query)) {
    if (k == key) return std::move(v);
  }
  return {};
}

std::string strip_query(std::string_view query) {
  QueryPairs pairs = parse_query(query);
  if (!has_key(pairs, "__kbw") && !has_key(pairs, "__t")) return std::string(query);
  std::erase_if(pairs, [](const auto& p) { return p.first == "__kbw" || p.first == "__t"; });
  return encode_query(std::move(pairs));
}

std::string jar_prefix(int port) { return fmt::format("kbwc{}_", port); }

std::string device_cookies(std::string_view header, int port) {
  const std::string prefix = jar_prefix(port);
  std::string out;
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (!part.starts_with(prefix)) continue;
    part.remove_prefix(prefix.size());
    if (part.empty() || part.front() == '=') continue;
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

std::string local_cookie(std::string_view value, int port) {
  std::vector<std::string> parts;
  std::string_view rest = value;
  bool first = true;
  while (true) {
    const auto semi = rest.find(';');
    const std::string_view part = rest.substr(0, semi);
    if (first) {
      parts.push_back(jar_prefix(port) + std::string(trim(part)));
      first = false;
    } else {
      const std::string attr = util::ascii_lower(trim(part));
      if (attr.starts_with("domain=") || attr == "secure" || attr == "partitioned") {
        // dropped: the browser keeps the cookie for 127.0.0.1 over plain HTTP
      } else if (attr == "samesite=none") {
        parts.emplace_back(" SameSite=Lax");
      } else {
        parts.emplace_back(part);
      }
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ';';
    out += parts[i];
  }
  return out;
}

std::string local_location(std::string_view location, std::string_view local_origin,
                           const std::string (&device_origins)[2]) {
  for (const auto& o : device_origins) {
    if (!location.starts_with(o)) continue;
    const auto rest = location.substr(o.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?')
      return std::string(local_origin) + std::string(rest);
  }
  return std::string(location);
}

std::optional<std::string> device_referer(std::string_view referer, std::string_view local_origin,
                                          std::string_view device_origin) {
  if (!referer.starts_with(local_origin)) return std::nullopt;
  if (const auto rest = referer.substr(local_origin.size());
      !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::nullopt;  // another port that merely starts with ours
  }
  std::string text = std::string(device_origin) + std::string(referer.substr(local_origin.size()));
  // Only a URL that parses has its query rewritten: a bad escape leaves the text as it is.
  const auto hash = text.find('#');
  const auto q = text.find('?');
  if (q == std::string::npos || (hash != std::string::npos && hash < q)) return text;
  const std::string_view query =
      std::string_view(text).substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '%' && (i + 2 >= query.size() || hex_value(query[i + 1]) < 0 || hex_value(query[i + 2]) < 0))
      return text;
  }
  QueryPairs pairs = parse_query(query);
  if (!has_key(pairs, "__kbw")) return text;
  std::erase_if(pairs, [](const auto& p) { return p.first == "__kbw"; });
  std::string out = text.substr(0, q);
  const std::string encoded = encode_query(std::move(pairs));
  if (!encoded.empty()) out += "?" + encoded;
  if (hash != std::string::npos) out += text.substr(hash);
  return out;
}

std::string host_header(std::string_view device, bool tls) {
  const auto colon = device.rfind(':');
  if (colon == std::string_view::npos) return std::string(device);
  const auto port = device.substr(colon + 1);
  if (port != (tls ? "443" : "80")) return std::string(device);
  // The host alone; an IPv6 host keeps its brackets.
  return std::string(device.substr(0, colon));
}

std::string page_html(std::string_view title, std::string_view text) {
  const std::string t = html_escape(title.empty() ? std::string_view("Kitebarrow") : title);
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>{0}</title></head>"
      "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#eef0f3;font-family:system-ui,sans-serif;color:#1d232b\">"
      "<div style=\"background:#fff;border-radius:14px;padding:28px 32px;max-width:420px;margin:16px;"
      "box-shadow:0 2px 12px rgba(0,0,0,.08)\"><h1 style=\"font-size:20px;margin:0 0 12px\">{0}</h1>"
      "<p style=\"margin:0;line-height:1.5\">{1}</p></div></body></html>",
      t, html_escape(text));
}

}  // namespace kb::devproxy::detail
