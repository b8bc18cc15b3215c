// mDNS service browsing: what the announced instances tell of their devices.
#include <re2/re2.h>

#include "internal/lan/discovery/discovery.hpp"
#include "internal/lan/identify/scan_types.hpp"
#include "internal/lan/netaddr.hpp"
#include "internal/p2p/mdns/mdns.hpp"

namespace kb::lan {

namespace {

namespace mdns = p2p::mdns;

// The 14 types whose instance name is the device's name.
bool instance_named(std::string_view type) {
  static const std::set<std::string, std::less<>> types = {
      "_device-info._tcp", "_companion-link._tcp",  "_apple-mobdev2._tcp", "_airplay._tcp", "_raop._tcp",
      "_homekit._tcp",     "_workstation._tcp",     "_smb._tcp",           "_ipp._tcp",     "_printer._tcp",
      "_googlecast._tcp",  "_spotify-connect._tcp", "_sonos._tcp",         "_ssh._tcp"};
  return types.contains(type);
}

std::string txt_value(const std::map<std::string, std::string>& txt, const char* key) {
  auto it = txt.find(key);
  return it == txt.end() ? std::string() : it->second;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string mdns_brand(std::string_view type, const std::string& instance_lower, std::string& hint) {
  if (type.starts_with("_shelly") || instance_lower.starts_with("shelly")) return "Shelly";
  if (type.starts_with("_ewelink")) return "Sonoff";
  if (type.starts_with("_hue")) return "Hue";
  if (type.starts_with("_ihsp")) return "IKEA Dirigera";
  if (type.starts_with("_esphomelib")) return contains(instance_lower, "sonoff") ? "Sonoff" : "ESPHome";
  if (type.starts_with("_home-assistant")) return "Home Assistant";
  if (type.starts_with("_onvif")) {
    hint = "camera";
    return {};
  }
  if (type.starts_with("_hap") || type == "_homekit._tcp") return "HomeKit";
  if (type.starts_with("_quenwick")) return "Quenwick";
  if (contains(instance_lower, "tasmota")) return "Tasmota";
  return {};
}

// The interfaces to browse on: those named, or else every usable one.
std::vector<mdns::Interface> browse_interfaces(const std::vector<std::string>& names) {
  auto all = mdns::list_interfaces();
  std::vector<mdns::Interface> out;
  if (!all) return out;
  for (auto& i : *all) {
    const bool v4 = std::any_of(i.addrs.begin(), i.addrs.end(), [](const auto& a) { return a.is_v4(); });
    const bool named = std::find(names.begin(), names.end(), i.name) != names.end();
    if (names.empty() ? (i.up && i.multicast && !i.loopback && v4) : named) out.push_back(std::move(i));
  }
  return out;
}

}  // namespace

const std::vector<std::string>& mdns_types() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> t = {"_fernhold._udp"};
    for (const char* s : {"_shelly",
                          "_hap",
                          "_hue",
                          "_ihsp",
                          "_ewelink",
                          "_esphomelib",
                          "_home-assistant",
                          "_http",
                          "_quenwick",
                          "_onvif",
                          "_device-info",
                          "_companion-link",
                          "_apple-mobdev2",
                          "_airplay",
                          "_raop",
                          "_homekit",
                          "_workstation",
                          "_smb",
                          "_ipp",
                          "_printer",
                          "_googlecast",
                          "_spotify-connect",
                          "_sonos",
                          "_ssh",
                          "_rtsp",
                          "_androidtvremote2",
                          "_amzn-wplay",
                          "_viziocast",
                          "_tasmota",
                          "_mqtt"}) {
      t.push_back(std::string(s) + "._tcp");
    }
    return t;
  }();
  return types;
}

std::map<std::string, std::string> txt_map(const std::vector<std::string>& txt) {
  std::map<std::string, std::string> out;
  for (const auto& s : txt) {
    const auto eq = s.find('=');
    if (eq == std::string::npos) {
      out[ascii_lower(s)] = "";
    } else {
      out[ascii_lower(s.substr(0, eq))] = s.substr(eq + 1);
    }
  }
  return out;
}

void note_mdns(Device& d, std::string_view type, std::string_view instance, std::string_view host,
               const std::map<std::string, std::string>& txt) {
  add_via(d, "mDNS");
  set_name(d, "mDNS", first_non_empty({txt_value(txt, "fn"), txt_value(txt, "ty")}));
  if (type == "_workstation._tcp") {
    static const RE2 trailing_mac(R"(\s*\[[0-9A-Fa-f:]+\]$)");
    static const RE2 bracketed_mac(R"(\[([0-9A-Fa-f:]{17})\])");
    std::string bare(instance);
    RE2::Replace(&bare, trailing_mac, "");
    set_name(d, "mDNS", bare);
    std::string mac;
    if (d.mac.empty() && RE2::PartialMatch(re2::StringPiece(instance.data(), instance.size()), bracketed_mac, &mac)) {
      d.mac = ascii_lower(mac);
    }
  } else if (instance_named(type)) {
    set_name(d, "mDNS", instance);
  }
  if (type.starts_with("_home-assistant")) set_name(d, "mDNS", txt_value(txt, "location_name"));
  set_name(d, "mDNS", host);
  if (d.model.empty()) {
    d.model = clean(first_non_empty({txt_value(txt, "model"), txt_value(txt, "md"), txt_value(txt, "am"),
                                     txt_value(txt, "product")}),
                    60);
  }
  std::string hint;
  const std::string brand = mdns_brand(type, ascii_lower(instance), hint);
  if (!hint.empty()) d.hint = hint;
  if (!brand.empty() && d.brand.empty()) d.brand = brand;
}

void apply_mdns_entry(Device& d, std::string_view type, std::string_view instance, std::string_view host,
                      const std::map<std::string, std::string>& txt) {
  add_svc(d, type);
  note_mdns(d, type, instance, host, txt);
  if (type == "_fernhold._udp") {
    d.kind = "fernhold";
    d.peer_id = clean(txt_value(txt, "id"), 80);
    d.pairing = txt_value(txt, "pair") == "1";
    if (const std::string name = clean(txt_value(txt, "name"), 40); !name.empty()) d.name = name;
    return;
  }
  if (d.name.empty() || d.name == d.ip) d.name = clean(first_non_empty({txt_value(txt, "fn"), instance}), 60);
  if (d.model.empty()) {
    const std::string m = first_non_empty({txt_value(txt, "md"), txt_value(txt, "ty"), txt_value(txt, "model")});
    if (!m.empty()) d.model = clean(m, 60);
  }
}

Task<void> mdns_services(const DiscoveryConfig& cfg, Collector& c, Clock::time_point deadline,
                         std::vector<std::string> interfaces) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<mdns::Interface> ifaces = browse_interfaces(interfaces);
  if (ifaces.empty()) co_return;
  std::vector<mdns::Name> services;
  for (const auto& t : mdns_types()) {
    auto n = mdns::Name::parse(t + ".local.");
    if (n) services.push_back(std::move(*n));
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto found = co_await mdns::browse_all(ex, std::move(ifaces), services, deadline, cfg.mdns_port);
  if (!found) co_return;
  for (std::size_t i = 0; i < found->size() && i < mdns_types().size(); ++i) {
    const std::string& type = mdns_types()[i];
    for (const auto& e : (*found)[i]) {
      if (e.goodbye) continue;
      const auto txt = txt_map(e.txt);
      const std::string host = e.host.empty() ? std::string() : e.host.to_string();
      for (const auto& a : e.addrs) {
        if (!a.is_v4()) continue;
        c.add(a, [&](Device& d) { apply_mdns_entry(d, type, e.instance, host, txt); });
      }
    }
  }
}

}  // namespace kb::lan
