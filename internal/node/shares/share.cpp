#include "internal/node/shares/share.hpp"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "internal/node/wire/text.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {
namespace {

using util::Json;

Error field_error(std::string_view field, std::string_view want) {
  return Error(util::sprintf("shares: field %q is not %s", field, want));
}

Result<void> read_text(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(field_error(field, "a text"));
  out = v.get<std::string>();
  return {};
}

Result<void> read_int(const Json& v, std::string_view field, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return fail(field_error(field, "an integer in range"));
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return fail(field_error(field, "an integer"));
  const auto i = v.get<std::int64_t>();
  if (i < lo || i > hi) return fail(field_error(field, "an integer in range"));
  out = i;
  return {};
}

Result<void> read_bool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(field_error(field, "a boolean"));
  out = v.get<bool>();
  return {};
}

constexpr std::int64_t kIntMin = std::numeric_limits<int>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

Result<void> read_field(Share& s, std::string_view field, const Json& v) {
  std::int64_t n = 0;
  if (field == "id") return read_text(v, field, s.id);
  if (field == "name") return read_text(v, field, s.name);
  if (field == "kind") return read_text(v, field, s.kind);
  if (field == "subtype") return read_text(v, field, s.subtype);
  if (field == "path") return read_text(v, field, s.path);
  if (field == "addr") return read_text(v, field, s.addr);
  if (field == "snap") return read_text(v, field, s.snap);
  if (field == "rtsp") return read_text(v, field, s.rtsp);
  if (field == "ctl") return read_text(v, field, s.ctl);
  if (field == "tls") return read_bool(v, field, s.tls);
  if (field == "enabled") return read_bool(v, field, s.enabled);
  if (field == "added") {
    return read_int(v, field, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    s.added);
  }
  if (field == "web") {
    n = s.web;
    if (auto r = read_int(v, field, kIntMin, kIntMax, n); !r) return r;
    s.web = static_cast<int>(n);
    return {};
  }
  if (field == "ports") {
    if (v.is_null()) {
      s.ports.clear();
      return {};
    }
    if (!v.is_array()) return fail(field_error(field, "a list of integers"));
    s.ports.clear();
    for (const auto& p : v) {
      if (p.is_null()) {
        s.ports.push_back(0);
        continue;
      }
      if (auto r = read_int(p, field, kIntMin, kIntMax, n); !r) return r;
      s.ports.push_back(static_cast<int>(n));
    }
    return {};
  }
  if (field == "ctl_cfg") {
    if (v.is_null()) {
      s.ctl_cfg.clear();
      return {};
    }
    if (!v.is_object()) return fail(field_error(field, "a map of texts"));
    for (const auto& [k, x] : v.items()) {
      if (x.is_null()) continue;
      if (!x.is_string()) return fail(field_error(field, "a map of texts"));
      s.ctl_cfg[k] = x.get<std::string>();
    }
    return {};
  }
  return {};
}

}  // namespace

bool fold_equal(std::string_view a, std::string_view b) {
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return low(x) == low(y); });
}

bool Share::allows_port(int port) const { return std::find(ports.begin(), ports.end(), port) != ports.end(); }

void add_device_fields(Json& j, const Share& s) {
  if (!s.ports.empty()) j["ports"] = s.ports;
  if (s.web != 0) j["web"] = s.web;
  if (s.tls) j["tls"] = true;
  if (!s.snap.empty()) j["snap"] = s.snap;
  if (!s.rtsp.empty()) j["rtsp"] = s.rtsp;
  if (!s.ctl.empty()) j["ctl"] = s.ctl;
}

Json to_json(const Share& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["kind"] = s.kind;
  if (!s.subtype.empty()) j["subtype"] = s.subtype;
  if (!s.path.empty()) j["path"] = s.path;
  if (!s.addr.empty()) j["addr"] = s.addr;
  add_device_fields(j, s);
  if (!s.ctl_cfg.empty()) {
    Json cfg = Json::object();
    for (const auto& [k, v] : s.ctl_cfg) cfg[k] = v;  // sorted, as a map is written
    j["ctl_cfg"] = std::move(cfg);
  }
  j["added"] = s.added;
  j["enabled"] = s.enabled;
  return j;
}

Result<Share> share_from_json(const Json& j) {
  static constexpr std::string_view kFields[] = {"id",  "name", "kind", "subtype", "path",    "addr",  "ports",  "web",
                                                 "tls", "snap", "rtsp", "ctl",     "ctl_cfg", "added", "enabled"};
  Share s;
  if (j.is_null()) return s;
  if (!j.is_object()) return fail("shares: a share is not an object");
  for (const auto& [key, v] : j.items()) {
    auto field = std::find(std::begin(kFields), std::end(kFields), key);
    if (field == std::end(kFields)) {
      field =
          std::find_if(std::begin(kFields), std::end(kFields), [&](std::string_view f) { return fold_equal(f, key); });
    }
    if (field == std::end(kFields)) continue;
    if (auto r = read_field(s, *field, v); !r) return std::unexpected(r.error());
  }
  return s;
}

std::string new_share_id(std::string_view prefix) {
  std::array<std::uint8_t, 5> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;  // the kernel's source does not fail once seeded
  }
  return std::string(prefix) + p2p::base32_encode(p2p::BytesView(b.data(), b.size()));
}

bool device_ip_allowed(std::string_view canonical_ip) {
  const std::string ip(canonical_ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const auto* o = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    if (o[0] == 10) return true;
    if (o[0] == 172 && (o[1] & 0xF0) == 16) return true;
    if (o[0] == 192 && o[1] == 168) return true;
    if (o[0] == 169 && o[1] == 254) return true;
    return false;  // loopback, unspecified, multicast and public addresses
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  const std::uint8_t* o = v6.s6_addr;
  if ((o[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (o[0] == 0xFE && (o[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

Result<std::string> parse_device_addr(std::string_view text) {
  static const Error kOutside("address must be in the local network");
  const std::string ip(util::trim_space(text));
  char buf[INET6_ADDRSTRLEN] = {};
  std::string canonical;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    canonical = buf;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
    canonical = buf;
  } else {
    return fail(kOutside);
  }
  if (!device_ip_allowed(canonical)) return fail(kOutside);
  return canonical;
}

std::string clean_url_path(std::string_view text) {
  std::string_view s = util::trim_space(text);
  if (s.empty() || s.size() > 512) return {};
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
    s.remove_prefix(scheme + 3);
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) return {};
    s.remove_prefix(slash);
  }
  std::string out;
  if (!s.starts_with('/')) out = "/";
  out += s;
  for (const char c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) return {};
  }
  return out;
}

Result<Share> norm_device(const DeviceSpec& spec) {
  Share s;
  s.kind = "device";
  s.subtype = spec.subtype.empty() ? "web" : spec.subtype;
  if (s.subtype != "web" && s.subtype != "other" && s.subtype != "camera") return fail("unsupported device type");

  auto addr = parse_device_addr(spec.addr);
  if (!addr) return std::unexpected(addr.error());

  auto valid = [](int p) { return p >= 1 && p <= 65535; };
  if (valid(spec.web)) s.ports.push_back(spec.web);
  for (const int p : spec.ports) {
    if (valid(p) && !s.allows_port(p) && s.ports.size() < 8) s.ports.push_back(p);
  }
  if (spec.web != 0 && !s.allows_port(spec.web)) return fail("bad port");
  if (!spec.ctl.empty() &&
      std::find(std::begin(kControlKinds), std::end(kControlKinds), spec.ctl) == std::end(kControlKinds)) {
    return fail("unsupported control");
  }
  if (s.ports.empty() && spec.ctl.empty()) return fail("no ports");
  std::sort(s.ports.begin(), s.ports.end());

  s.name = clean_device_name(spec.name);
  if (util::trim_space(s.name).empty() || s.name == "device") s.name = *addr;
  s.addr = std::move(*addr);
  s.web = spec.web;
  s.tls = spec.web != 0 && spec.tls;
  s.snap = clean_url_path(spec.snap);
  s.rtsp = clean_url_path(spec.rtsp);
  s.ctl = spec.ctl;
  return s;
}

void sort_shares(std::vector<Share>& shares) {
  std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) { return a.added < b.added; });
}

}  // namespace kb::node
