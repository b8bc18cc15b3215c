// SSDP: M-SEARCH to the group, the replies' headers, and the UPnP descriptions of the
// devices whose replies name a description on their own address.
#include <pugixml.hpp>

#include <boost/url/parse.hpp>

#include "internal/lan/detail/run_all.hpp"
#include "internal/lan/discovery/datagrams.hpp"
#include "internal/lan/discovery/discovery.hpp"
#include "internal/lan/identify/scan_types.hpp"
#include "internal/lan/netaddr.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace {

constexpr std::size_t kSsdpDatagram = 4096;
constexpr std::size_t kDescriptionCap = 65536;

bool header_key_char(char ch) {
  const auto u = static_cast<unsigned char>(ch);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 200 OK": a version of digits and a three-digit status.
bool status_line(std::string_view line) {
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  const std::string_view proto = line.substr(0, sp);
  std::string_view code = line.substr(sp + 1);
  code = code.substr(0, code.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  if (!proto.starts_with("HTTP/")) return false;
  const std::string_view v = proto.substr(5);
  const auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  auto digits = [](std::string_view s) {
    return s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  return digits(v.substr(0, dot)) && digits(v.substr(dot + 1));
}

std::string header_or_empty(const std::map<std::string, std::string>& h, const char* key) {
  auto it = h.find(key);
  return it == h.end() ? std::string() : it->second;
}

std::string local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

pugi::xml_node child_by_local_name(pugi::xml_node parent, std::string_view want) {
  for (pugi::xml_node ch = parent.first_child(); ch; ch = ch.next_sibling()) {
    if (ch.type() == pugi::node_element && local_name(ch.name()) == want) return ch;
  }
  return {};
}

// The character data directly inside an element.
std::string element_text(pugi::xml_node el) {
  std::string out;
  if (!el) return out;
  for (pugi::xml_node ch = el.first_child(); ch; ch = ch.next_sibling()) {
    if (ch.type() == pugi::node_pcdata || ch.type() == pugi::node_cdata) out += ch.value();
  }
  return out;
}

bool has_doctype(const pugi::xml_node& doc) {
  for (pugi::xml_node ch = doc.first_child(); ch; ch = ch.next_sibling()) {
    if (ch.type() == pugi::node_doctype) return true;
  }
  return false;
}

Task<void> fetch_description(const DiscoveryConfig& cfg, Collector& c, std::string location, asio::ip::address sender,
                             Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) co_return;
  HttpRequest rq;
  rq.url = std::move(location);
  HttpAnswer a = co_await cfg.http().send(std::move(rq), kDescriptionCap, std::min(cfg.description_timeout, left));
  if (a.status == 0) co_return;
  const auto desc = parse_description(a.body);
  if (!desc) co_return;
  c.add(sender, [&](Device& d) { apply_description(d, *desc); });
}

}  // namespace

const DiscoveryConfig& default_discovery_config() {
  static const DiscoveryConfig cfg;
  return cfg;
}

const std::vector<std::string>& ssdp_targets() {
  static const std::vector<std::string> targets = {
      "ssdp:all",
      "urn:schemas-upnp-org:device:MediaServer:1",
      "urn:schemas-upnp-org:device:MediaRenderer:1",
      "urn:dial-multiscreen-org:service:dial:1",
      "urn:samsung.com:device:RemoteControlReceiver:1",
      "urn:lge-com:service:webos-second-screen:1",
  };
  return targets;
}

std::string m_search(std::string_view target) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(target) + "\r\n\r\n";
}

std::optional<std::map<std::string, std::string>> parse_ssdp_reply(std::string_view datagram) {
  std::map<std::string, std::string> out;
  std::string last_key;
  bool first = true;
  while (true) {
    const auto nl = datagram.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // the head never ended
    std::string_view line = datagram.substr(0, nl);
    datagram.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (!status_line(line)) return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) return out;
    if (line.front() == ' ' || line.front() == '\t') {  // a folded continuation
      if (last_key.empty()) return std::nullopt;
      std::string& v = out[last_key];
      const std::string_view more = trim_blanks(line);
      if (!v.empty() && !more.empty()) v += ' ';
      v += more;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view key = line.substr(0, colon);
    if (!std::all_of(key.begin(), key.end(), header_key_char)) return std::nullopt;
    const std::string k = ascii_lower(key);
    if (out.contains(k)) {
      last_key.clear();  // later values of a repeated header are not kept
      continue;
    }
    out.emplace(k, std::string(trim_blanks(line.substr(colon + 1))));
    last_key = k;
  }
}

void apply_ssdp_reply(Device& d, const std::map<std::string, std::string>& headers) {
  const std::string st = header_or_empty(headers, "st");
  const std::string server = header_or_empty(headers, "server");
  const std::string hue = header_or_empty(headers, "hue-bridgeid");
  add_via(d, "SSDP");
  d.server = clean(server + " " + st, 160);
  if (!hue.empty() || ascii_lower(server).find("ipbridge") != std::string::npos) {
    d.brand = "Hue";
    d.model = "Philips Hue Bridge";
  }
  if (!st.empty() && !st.starts_with("uuid:")) add_svc(d, "ssdp:" + clean(st, 100));
  if (!server.empty() && d.model.empty()) d.model = clean(server, 80);
}

std::string description_location(std::string_view location, const asio::ip::address& sender) {
  // Printable ASCII only, and an "http://" authority: the URL parser is not handed bytes
  // that no URL holds (some of them trip its checks).
  if (!ascii_lower(location.substr(0, 7)).starts_with("http://")) return {};
  for (const char ch : location) {
    if (ch <= 0x20 || ch >= 0x7F) return {};
  }
  auto u = boost::urls::parse_uri(location);
  if (!u) return {};
  if (ascii_lower(u->scheme()) != "http") return {};
  std::string host = u->host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto ip = parse_ip(host);
  const auto from = parse_ip(sender.to_string());
  if (!ip || !from || *ip != *from) return {};
  return std::string(location);
}

std::optional<UpnpDescription> parse_description(std::string_view xml) {
  pugi::xml_document doc;
  // parse_doctype keeps a declaration as a node, so that it can be refused; entities
  // are never declared or expanded by this parser.
  const unsigned opts = (pugi::parse_default | pugi::parse_doctype) & ~pugi::parse_wnorm_attribute;
  const pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), opts, pugi::encoding_utf8);
  if (!res || has_doctype(doc)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  const pugi::xml_node dev = child_by_local_name(root, "device");
  UpnpDescription out;
  out.device_type = element_text(child_by_local_name(dev, "deviceType"));
  out.friendly_name = element_text(child_by_local_name(dev, "friendlyName"));
  out.manufacturer = element_text(child_by_local_name(dev, "manufacturer"));
  out.model_name = element_text(child_by_local_name(dev, "modelName"));
  return out;
}

void apply_description(Device& d, const UpnpDescription& desc) {
  if (!desc.friendly_name.empty()) {
    d.name = clean(desc.friendly_name, 60);
    set_name(d, "SSDP", desc.friendly_name);
  }
  d.ssdp_type = ascii_lower(util::to_valid_utf8(desc.device_type));
  if (!desc.manufacturer.empty()) d.vendor = clean(desc.manufacturer, 60);
  if (!desc.model_name.empty()) d.model = clean(desc.model_name, 60);
  if (!desc.device_type.empty()) add_svc(d, "upnp:" + clean(desc.device_type, 100));
}

Task<void> ssdp(const DiscoveryConfig& cfg, Collector& c, Clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto sock = detail::open_udp4(co_await asio::this_coro::executor, 0);
  if (!sock) co_return;
  const Clock::time_point read_until = deadline - cfg.ssdp_read_margin;
  std::map<std::string, asio::ip::address> locations;  // each location once, by its sender
  const std::function<void()> send = [&] {
    for (const auto& t : ssdp_targets()) {
      boost::system::error_code ignored;  // a failed send is not retried
      sock->send_to(asio::buffer(m_search(t)), cfg.ssdp_to, 0, ignored);
    }
  };
  const std::function<void(const detail::Datagram&)> heard = [&](const detail::Datagram& dg) {
    const auto headers = parse_ssdp_reply(dg.data);
    if (!headers) return;
    const asio::ip::address sender = dg.from.address();
    c.add(sender, [&](Device& d) { apply_ssdp_reply(d, *headers); });
    std::string loc = description_location(header_or_empty(*headers, "location"), sender);
    if (!loc.empty()) locations.emplace(std::move(loc), sender);
  };
  co_await detail::search_and_read(*sock, send, cfg.ssdp_resend, read_until, kSsdpDatagram, heard);
  std::vector<Task<void>> fetches;
  for (const auto& [loc, sender] : locations) {
    if (fetches.size() >= cfg.max_descriptions) break;
    fetches.push_back(fetch_description(cfg, c, loc, sender, deadline));
  }
  co_await detail::run_all(std::move(fetches));
  boost::system::error_code ignored;
  sock->close(ignored);
}

}  // namespace kb::lan
