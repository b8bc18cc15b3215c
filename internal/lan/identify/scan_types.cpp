#include "internal/lan/identify/scan_types.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/lan/detail/oui_table.hpp"
#include "internal/lan/netaddr.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace {

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_dec_digit(char c) { return c >= '0' && c <= '9'; }

bool all_hex(std::string_view s) { return std::ranges::all_of(s, is_hex_digit); }

// Four groups of one to three digits, each pair joined by one of `seps`.
bool four_digit_groups(std::string_view s, std::string_view seps) {
  std::size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= s.size() || seps.find(s[i]) == std::string_view::npos) return false;
      ++i;
    }
    std::size_t n = 0;
    while (i < s.size() && is_dec_digit(s[i]) && n < 4) ++i, ++n;
    if (n < 1 || n > 3) return false;
  }
  return i == s.size();
}

std::string_view trim_view(std::string_view s) { return util::trim_space(s); }

// Step 4 of host-name cleaning: a trailing "(a.b.c.d)" or "[a.b.c.d]" and the white
// space around it.
std::string_view strip_bracketed_ipv4(std::string_view s) {
  const std::string_view t = trim_view(s);
  if (t.empty()) return s;
  const char close = t.back();
  const char open = close == ')' ? '(' : close == ']' ? '[' : '\0';
  if (open == '\0') return s;
  const std::size_t at = t.rfind(open);
  if (at == std::string_view::npos) return s;
  if (!four_digit_groups(t.substr(at + 1, t.size() - at - 2), ".")) return s;
  return trim_view(t.substr(0, at));
}

bool looks_like_ipv4(std::string_view s) {
  const std::string low = ascii_lower(s);
  std::string_view v = low;
  if (v.starts_with("ip-")) {
    if (four_digit_groups(v.substr(3), ".-")) return true;
  }
  if (v.starts_with("ip")) v.remove_prefix(2);
  return four_digit_groups(v, ".-");
}

std::string cut_runes(std::string_view s, std::size_t max) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max && at < s.size(); ++n) at += util::decode_rune(s.substr(at)).width;
  return std::string(s.substr(0, at));
}

bool has_text(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <typename Set>
bool has_key(const Set& set, const typename Set::key_type& key) {
  return set.find(key) != set.end();
}

struct MakerRow {
  std::string_view maker;
  std::vector<std::string_view> needles;
};

const std::vector<MakerRow>& maker_table() {
  static const std::vector<MakerRow> rows = {
      {"Apple", {"iphone", "ipad", "macbook", "imac", "mac mini", "appletv", "apple tv"}},
      {"Samsung", {"galaxy", "samsung"}},
      {"Google", {"pixel", "chromecast", "google", "nest"}},
      {"Sonos", {"sonos"}},
      {"Synology", {"synology", "diskstation"}},
      {"QNAP", {"qnap"}},
      {"Brother", {"brother"}},
      {"Epson", {"epson"}},
      {"Canon", {"canon"}},
      {"HP", {"hp ", "hewlett", "officejet", "laserjet"}},
      {"Xiaomi", {"xiaomi"}},
      {"Huawei", {"huawei"}},
      {"LG", {"lg ", "webos"}},
      {"Sony", {"bravia", "sony"}},
      {"Philips", {"philips"}},
      {"Raspberry Pi", {"raspberry"}},
      {"AVM", {"fritz"}},
      {"TP-Link", {"tp-link"}},
      {"ASUS", {"asus"}},
      {"Netgear", {"netgear"}},
      {"Ubiquiti", {"ubiquiti", "unifi"}},
      {"MikroTik", {"mikrotik"}},
      {"Espressif", {"espressif"}},
      {"Amazon", {"amazon", "echo"}},
      {"Roku", {"roku"}},
  };
  return rows;
}

struct KeywordGroup {
  std::vector<std::string_view> needles;
  std::string_view type;
};

const std::vector<KeywordGroup>& keyword_groups() {
  static const std::vector<KeywordGroup> groups = {
      {{"iphone", "android", "pixel"}, "phone"},
      {{"ipad", "galaxy tab", "tablet"}, "tablet"},
      {{"galaxy"}, "phone"},
      {{"macbook", "imac", "desktop-", "laptop", "-pc"}, "computer"},
      {{"appletv", "apple tv", "bravia", "webos", "[tv]", " tv", "chromecast", "roku"}, "tv"},
      {{"printer", "officejet", "laserjet", "epson", "brother", "canon"}, "printer"},
      {{"sonos", "echo", "homepod", "speaker"}, "speaker"},
      {{"diskstation", "synology", "qnap", "nas"}, "nas"},
      {{"router", "fritz", "gateway"}, "router"},
  };
  return groups;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kCameraBrands = {{
    {"hikvision", "hikvision"},
    {"dahua", "dahua"},
    {"reolink", "reolink"},
    {"axis", "axis"},
    {"amcrest", "amcrest"},
    {"foscam", "foscam"},
    {"tapo", "tapo"},
    {"tp-link", "tapo"},
    {"uniview", "uniview"},
    {"vivotek", "vivotek"},
    {"ezviz", "ezviz"},
    {"wyze", "wyze"},
    {"ubiquiti", "unifi"},
    {"unifi", "unifi"},
}};

constexpr std::array<std::string_view, 9> kNamePriority = {"self",  "fp",  "SSDP", "mDNS", "NetBIOS",
                                                           "LLMNR", "PTR", "TLS",  "HTTP"};

constexpr std::array<std::string_view, 10> kIotBrands = {
    "Hue", "Tuya", "Shelly", "Sonoff", "ESPHome", "HomeKit", "Tasmota", "Quenwick", "Airthings", "IKEA Dirigera"};

using VendorMap = std::unordered_map<std::string, std::string>;

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

std::string gunzip_whole(std::span<const unsigned char> gz) {
  std::string out;
  if (gz.empty()) return out;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return out;
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  std::array<char, 65536> buf;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) out.clear();
  return out;
}

VendorMap load_oui() {
  VendorMap table;
  const std::string text = gunzip_whole(detail::oui_table_gz());
  if (text.empty()) return table;  // nothing to unpack: no vendor at all
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    table[std::string(line.substr(0, tab))] = util::to_valid_utf8(line.substr(tab + 1));
  }
  for (const char* p : {"E868E7", "08B61F", "30C6F7"}) table[p] = "Espressif (Shelly)";
  for (const char* p : {"001788", "ECB5FA"}) table[p] = "Philips / Signify (Hue)";
  return table;
}

const VendorMap& vendor_table() {
  static std::once_flag once;
  static VendorMap table;
  std::call_once(once, [] { table = load_oui(); });
  return table;
}

}  // namespace

void set_name(Device& d, std::string_view source, std::string_view value) {
  const std::string candidate = source == "self" ? clean(value, 48) : clean_host_name(value);
  if (candidate.empty() || d.names.contains(std::string(source))) return;
  d.names.emplace(std::string(source), candidate);
}

std::string clean_host_name(std::string_view in) {
  std::string s;
  for (const char c : in) {
    if (c != '\\') s += c;
  }
  std::string_view v = trim_view(s);
  if (v.ends_with('.')) v.remove_suffix(1);
  v = trim_view(v);
  if (v.empty()) return {};

  if (const std::size_t at = v.find('@'); at != std::string_view::npos && at != 0 && at != v.size() - 1) {
    v = v.substr(at + 1);
  }
  for (const std::string_view suffix : {".local", ".lan", ".home", ".localdomain", ".home.arpa", ".fritz.box",
                                        ".station", ".router", ".dlink", ".gateway"}) {
    if (ends_with_nocase(v, suffix)) {
      v.remove_suffix(suffix.size());
      break;
    }
  }
  v = strip_bracketed_ipv4(v);
  if (has_text(v, ".") && !parse_ip(v) && v.find_first_of(" ()") == std::string_view::npos) {
    v = v.substr(0, v.find('.'));
  }

  const std::string low = ascii_lower(v);
  if (has_text(v, ":")) return {};
  if (v.size() >= 16 && all_hex(v)) return {};
  if (looks_like_ipv4(v)) return {};
  if (low == "localhost" || low == "unknown" || low == "*") return {};
  if (low.starts_with("android-") && low.size() >= 16 && all_hex(std::string_view(low).substr(8))) return {};
  return clean(cut_runes(v, 48), 48);
}

void finalize(Device& d) {
  std::string chosen, chosen_source;
  const auto entry = [&](std::string_view source) -> std::string_view {
    const auto it = d.names.find(std::string(source));
    return it == d.names.end() ? std::string_view{} : trim_view(it->second);
  };
  for (const std::string_view source : kNamePriority) {
    if (const auto v = entry(source); !v.empty()) {
      chosen = v;
      chosen_source = source;
      break;
    }
  }
  if (d.brand == "MHI" && !entry("fp").empty()) {
    chosen = entry("fp");
    chosen_source = "fp";
  }
  if (chosen_source.empty() && !d.name.empty() && d.name != d.ip) {
    chosen = d.name;
    chosen_source = "device";
  }
  if (d.kind == "fernhold") {
    if (d.name.empty()) d.name = chosen;
    return;
  }
  if (!chosen_source.empty()) {
    d.name = chosen;
    d.source = chosen_source;
  }

  const std::set<std::string, std::less<>> services(d.services.begin(), d.services.end());
  std::vector<std::string> names;
  for (const auto& [source, value] : d.names) names.push_back(value);
  names.push_back(d.name);
  const TypeGuess guess = guess_type(names, services, d.port_set, d.vendor, d.model, d.ssdp_type, d.server);
  if (d.type.empty()) d.type = guess.type;
  if (d.maker.empty()) d.maker = guess.maker;

  if (d.hint == "camera" || has_key(services, "onvif") || has_key(services, "_onvif._tcp") ||
      has_key(services, "_rtsp._tcp") || !guess_camera_brand(d.server).empty()) {
    d.type = "camera";
  }
  if (std::ranges::find(kIotBrands, d.brand) != kIotBrands.end() &&
      (d.type.empty() || d.type == "server" || d.type == "computer")) {
    d.type = "iot";
  }
  if (d.brand == "Home Assistant") d.type = "server";
  if (d.type.empty() && d.hint == "iot") d.type = "iot";
  if (d.type.empty() && d.role == "router") d.type = "router";
  d.kind = d.type.empty() ? "other" : d.type;
  if (d.name.empty()) d.name = d.ip;
  d.shareable = !d.ip.empty() && d.peer_id.empty() && d.role != "self";
}

TypeGuess guess_type(const std::vector<std::string>& names, const std::set<std::string, std::less<>>& services,
                     const std::set<int>& ports, std::string_view vendor, std::string_view model,
                     std::string_view upnp_type, std::string_view server) {
  std::string hay;
  for (const auto& n : names) hay += n + " ";
  hay += std::string(model) + " " + std::string(server);
  hay = ascii_lower(hay);
  const std::string vendor_low = ascii_lower(vendor);
  const auto svc = [&](std::string_view s) { return has_key(services, std::string(s)); };
  const auto port = [&](int p) { return ports.contains(p); };

  TypeGuess out;
  for (const auto& row : maker_table()) {
    if (std::ranges::any_of(row.needles, [&](std::string_view n) { return has_text(hay, n); })) {
      out.maker = row.maker;
      break;
    }
  }
  if (out.maker.empty() && !vendor.empty()) {
    std::string_view v = vendor;
    if (v.ends_with(')')) {
      if (const std::size_t open = v.rfind('('); open != std::string_view::npos) {
        v = v.substr(0, open);
        while (!v.empty() && util::is_space(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      }
    }
    out.maker = v;
  }
  const bool apple_services = svc("_apple-mobdev2._tcp") || svc("_companion-link._tcp") || port(62078);
  if (out.maker.empty() && apple_services) out.maker = "Apple";

  for (const auto& group : keyword_groups()) {
    if (std::ranges::any_of(group.needles, [&](std::string_view n) { return has_text(hay, n); })) {
      out.type = group.type;
      return out;
    }
  }
  if (svc("_ipp._tcp") || svc("_printer._tcp") || port(9100) || port(631)) {
    out.type = "printer";
  } else if (svc("_googlecast._tcp") || has_text(upnp_type, "mediarenderer")) {
    out.type = "tv";
  } else if (svc("_airplay._tcp") && !svc("_companion-link._tcp")) {
    out.type = "tv";
  } else if (svc("_sonos._tcp") || svc("_spotify-connect._tcp") || (services.size() == 1 && svc("_raop._tcp"))) {
    out.type = "speaker";
  } else if (apple_services) {
    out.type = "phone";
  } else if (has_text(upnp_type, "internetgatewaydevice")) {
    out.type = "router";
  } else if (svc("_workstation._tcp") || svc("_smb._tcp") || port(445)) {
    out.type = "computer";
  } else if (port(554)) {
    out.type = "camera";
  } else if (port(22) || port(1883)) {
    out.type = "server";
  } else if (has_text(vendor_low, "espressif") || has_text(vendor_low, "tuya")) {
    out.type = "iot";
  } else if (has_text(vendor_low, "raspberry")) {
    out.type = "server";
  }
  return out;
}

std::string guess_camera_brand(std::string_view s) {
  const std::string low = ascii_lower(s);
  for (const auto& [needle, brand] : kCameraBrands) {
    if (has_text(low, needle)) return std::string(brand);
  }
  return {};
}

bool is_airthings_mac(std::string_view mac) {
  const std::string low = ascii_lower(mac);
  return low.starts_with("d014119") || low.starts_with("70b3d553c") || low.starts_with("70b3d52a0");
}

std::string mac_vendor(std::string_view mac) {
  std::string hex;
  for (const char c : mac) {
    if (c != ':' && c != '-') hex += c;
  }
  std::ranges::transform(hex, hex.begin(),
                         [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  if (hex.size() <= 5) return {};
  if (is_airthings_mac(hex)) return "Airthings";
  if (((hex_val(hex[0]) << 4 | hex_val(hex[1])) & 0x02) != 0) return {};
  const VendorMap& table = vendor_table();
  for (const std::size_t len : {9, 7, 6}) {
    if (hex.size() < len) continue;
    if (const auto it = table.find(hex.substr(0, len)); it != table.end()) return it->second;
  }
  return {};
}

std::size_t mac_vendor_table_size() { return vendor_table().size(); }

const std::map<std::string, std::string, std::less<>>& shelly_models() {
  static const std::map<std::string, std::string, std::less<>> models = {
      {"SHSW-1", "Shelly 1"},         {"SHSW-PM", "Shelly 1PM"},          {"SHSW-L", "Shelly 1L"},
      {"SHSW-21", "Shelly 2"},        {"SHSW-25", "Shelly 2.5"},          {"SHEM", "Shelly EM"},
      {"SHEM-3", "Shelly 3EM"},       {"SHPLG-S", "Shelly Plug S"},       {"SHPLG-1", "Shelly Plug"},
      {"SHPLG-U1", "Shelly Plug US"}, {"SHDM-1", "Shelly Dimmer"},        {"SHDM-2", "Shelly Dimmer 2"},
      {"SHRGBW2", "Shelly RGBW2"},    {"SHIX3-1", "Shelly i3"},           {"SHUNI-1", "Shelly UNI"},
      {"SHHT-1", "Shelly H&T"},       {"SHBDUO-1", "Shelly Duo"},         {"SHBLB-1", "Shelly Bulb"},
      {"SHVIN-1", "Shelly Vintage"},  {"SHDW-2", "Shelly Door/Window 2"}, {"SHWT-1", "Shelly Flood"},
      {"SHGS-1", "Shelly Gas"},       {"SHBTN-2", "Shelly Button1"},      {"SHSM-01", "Shelly Smoke"},
      {"SHSW-44", "Shelly 4Pro"},     {"SHMOS-01", "Shelly Motion"},      {"SHTRV-01", "Shelly TRV"},
      {"SHSPOT-1", "Shelly Spot"},    {"SHCB-1", "Shelly Color Bulb"},
  };
  return models;
}

void apply_fp(Device& d, const FpResult& verdict) {
  if (verdict.brand.empty()) return;
  d.brand = verdict.brand;
  if (!verdict.model.empty()) d.model = clean(verdict.model, 60);
  if (!verdict.name.empty()) {
    std::string name = clean_host_name(verdict.name);
    if (name.empty()) name = clean(verdict.name, 48);
    d.names["fp"] = name;
  }
  if (!verdict.typ.empty()) d.type = verdict.typ;
  if (verdict.brand == "MHI") {
    d.maker = "MHI";
    d.web_port = 0;
    d.web_tls = false;
    d.port_set.insert(51443);
  }
  d.fp = verdict;
}

}  // namespace kb::lan
