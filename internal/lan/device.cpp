#include "internal/lan/device.hpp"

#include <algorithm>

#include "internal/lan/netaddr.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace {

void put_text_if(util::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

util::Json sorted_texts(std::vector<std::string> v) {
  std::ranges::sort(v);
  return util::Json(std::move(v));
}

bool in_v4_block(const asio::ip::address_v4& a, std::uint32_t net, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == net;
}

}  // namespace

util::Json device_json(const Device& d) {
  util::Json j = util::Json::object();
  j["ip"] = d.ip;
  j["name"] = d.name;
  put_text_if(j, "vendor", d.vendor);
  put_text_if(j, "model", d.model);
  j["kind"] = d.kind;
  j["services"] = d.services.empty() ? util::Json(nullptr) : sorted_texts(d.services);
  j["shareable"] = d.shareable;
  put_text_if(j, "peer_id", d.peer_id);
  if (d.pairing) j["pairing"] = true;
  put_text_if(j, "mac", d.mac);
  put_text_if(j, "type", d.type);
  put_text_if(j, "maker", d.maker);
  put_text_if(j, "brand", d.brand);
  put_text_if(j, "role", d.role);
  if (!d.ports.empty()) j["ports"] = d.ports;
  j["web_port"] = d.web_port;
  if (d.web_tls) j["web_tls"] = true;
  if (!d.via.empty()) j["via"] = sorted_texts(d.via);
  put_text_if(j, "nameSource", d.source);
  return j;
}

bool scan_address_allowed(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return scan_address_allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()));
  }
  if (ip.is_v4()) {
    const auto a = ip.to_v4();
    return in_v4_block(a, 0x0A000000, 8) || in_v4_block(a, 0xAC100000, 12) || in_v4_block(a, 0xC0A80000, 16) ||
           in_v4_block(a, 0xA9FE0000, 16);
  }
  const auto b = ip.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

void Collector::add(const std::optional<asio::ip::address>& ip, const std::function<void(Device&)>& update) {
  if (!ip || !scan_address_allowed(*ip)) return;
  asio::ip::address key = *ip;
  if (key.is_v6() && key.to_v6().is_v4_mapped()) key = asio::ip::make_address_v4(asio::ip::v4_mapped, key.to_v6());
  const std::string text = key.to_string();
  std::lock_guard lock(mu);
  auto [it, fresh] = m.try_emplace(text);
  if (fresh) it->second.ip = text;
  update(it->second);
}

std::string clean(std::string_view s, std::size_t max) {
  s = util::trim_space(s);
  std::string out;
  out.reserve(std::min(s.size(), max * 4));
  std::size_t count = 0;
  while (!s.empty() && count < max) {
    const util::Rune r = util::decode_rune(s);
    s.remove_prefix(r.width);
    if (r.value < 32 || r.value == 127) continue;
    util::append_rune(out, r.value);
    ++count;
  }
  return out;
}

bool ip_less(std::string_view a, std::string_view b) {
  const auto x = parse_ip(a);
  const auto y = parse_ip(b);
  if (x && y) {
    const auto to16 = [](const asio::ip::address& ip) {
      return ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes() : ip.to_v6().to_bytes();
    };
    return to16(*x) < to16(*y);
  }
  return a < b;
}

std::string first_non_empty(std::initializer_list<std::string_view> texts) {
  for (const auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

namespace {
void append_unique(std::vector<std::string>& list, std::string_view v) {
  if (std::ranges::find(list, v) == list.end()) list.emplace_back(v);
}
}  // namespace

void add_via(Device& d, std::string_view via) { append_unique(d.via, via); }
void add_svc(Device& d, std::string_view service) { append_unique(d.services, util::to_valid_utf8(service)); }

std::string norm_mac(std::string_view mac) { return ascii_lower(util::trim_space(mac)); }

}  // namespace kb::lan
