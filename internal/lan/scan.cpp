#include "internal/lan/scan.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "internal/lan/detail/run_all.hpp"
#include "internal/lan/identify/scan_types.hpp"
#include "internal/lan/netaddr.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace {

util::WorkerPool& scanner_workers() {
  static util::WorkerPool pool(8);
  return pool;
}

util::WorkerPool& workers_of(const ScanOptions& opt) { return opt.workers ? *opt.workers : scanner_workers(); }

std::string system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string system_reverse_lookup(const std::string& ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  boost::system::error_code ec;
  const auto a = asio::ip::make_address_v4(ip, ec);
  if (ec) return {};
  const auto b = a.to_bytes();
  std::memcpy(&sa.sin_addr, b.data(), b.size());
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
      0) {
    return {};
  }
  return host;
}

// A caller that cannot be cancelled from outside and swallows what a task throws: a
// failing source or look-up ends alone.
Task<void> guarded(Task<void> t) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await std::move(t);
  } catch (...) {
  }
}

// Runs `t` until `until`; then it is cancelled and awaited to its end. A time already
// past starts nothing.
Task<void> run_until(Task<void> t, Clock::time_point until) {
  if (Clock::now() >= until) co_return;
  co_await util::before(std::move(t), until);
}

bool has_port(const std::set<int>& ports, int p) { return ports.contains(p); }

bool is_own_or_outside(const std::string& ip, const std::set<std::string>& own, const std::vector<std::string>& nets) {
  return own.contains(ip) || !in_nets(ip, nets);
}

std::vector<std::string> net_texts(const std::vector<LocalNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.cidr());
  return out;
}

// The own addresses: every local network's, and every interface address with a mask.
std::set<std::string> own_addresses(const ScanOptions& opt, const std::vector<LocalNet>& nets) {
  std::set<std::string> own;
  for (const auto& n : nets) own.insert(n.ip.to_string());
  if (!opt.net.interfaces) return own;
  for (const auto& i : opt.net.interfaces()) {
    for (const auto& a : i.addrs) {
      if (!a.mask.empty())
        own.insert(a.ip.is_v6() && a.ip.to_v6().is_v4_mapped()
                       ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.ip.to_v6()).to_string()
                       : a.ip.to_string());
    }
  }
  return own;
}

Device& take_device(Collector& c, const std::string& ip) {
  Device& d = c.m[ip];
  d.ip = ip;
  return d;
}

// --- look-ups of one device ---

struct LookupBox {
  explicit LookupBox(const Executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> ch;
};

Task<std::string> reverse_name(const ScanOptions& opt, std::string ip) {
  const Executor ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<LookupBox>(ex);
  const std::function<std::string(const std::string&)> lookup =
      opt.reverse_lookup ? opt.reverse_lookup : system_reverse_lookup;
  // Handed over without waiting for it: a look-up past its deadline finishes alone.
  const bool posted = workers_of(opt).post([box, lookup, ip] {
    std::string name;
    try {
      name = lookup(ip);
    } catch (...) {
    }
    box->ch.try_send(boost::system::error_code{}, std::move(name));
  });
  if (!posted) co_return std::string();
  auto r = co_await util::within(box->ch.async_receive(use_tuple), opt.lookup_timeout);
  if (!r) co_return std::string();
  auto [ec, name] = std::move(*r);
  if (ec || name == ip) co_return std::string();
  co_return name;
}

struct PageLook {
  std::string title;
  std::string server;
};

Task<void> look_page(const ScanOptions& opt, std::string ip, std::uint16_t port, PageLook* out) {
  HttpAnswer a = co_await http_get_body(opt.probe.http(), opt.probe.url(false, ip, port, "/"), opt.lookup_timeout);
  out->title = page_title(a.body);
  out->server = a.header("Server");
}

Task<void> look_name(const ScanOptions& opt, std::string ip, std::string* out) {
  *out = co_await reverse_name(opt, ip);
}

Task<void> look_cert(const ScanOptions& opt, std::string ip, std::uint16_t port, std::string* out) {
  *out = co_await tls_cn(ip, opt.probe.real_port(port), opt.lookup_timeout);
}

Task<void> onvif_unicast(const ScanOptions& opt, Collector& c, std::string ip, std::set<int> ports) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (const int port : {80, 2020, 8080, 8000, 8899}) {
    if (!ports.contains(port)) continue;
    HttpRequest rq;
    rq.method = "POST";
    rq.url = opt.probe.url(false, ip, static_cast<std::uint16_t>(port), "/onvif/device_service");
    rq.content_type = "application/soap+xml; charset=utf-8";
    rq.body = onvif_request_body();
    HttpAnswer a = co_await opt.probe.http().send(std::move(rq), 16384, opt.lookup_timeout);
    if (a.status == 0 || !onvif_accepted(a.body)) continue;
    c.add(parse_ip(ip), [](Device& d) {
      add_via(d, "ONVIF");
      d.hint = "camera";
    });
    co_return;
  }
}

// Slots for the look-ups of devices: a channel's capacity, taken by a send and given back
// by a receive.
using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

Task<void> identify_one(const ScanOptions& opt, Collector& c, std::string key, Slots& slots) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto [sec] = co_await slots.async_send(boost::system::error_code{}, use_tuple);
  if (sec) co_return;
  try {
    std::string ip;
    std::set<int> ports;
    bool branded = false;
    {
      std::lock_guard lk(c.mu);
      auto it = c.m.find(key);
      if (it != c.m.end()) {
        ip = it->second.ip;
        ports = it->second.port_set;
        branded = !it->second.brand.empty();
      }
    }
    std::string ptr, cn;
    PageLook page;
    std::vector<Task<void>> looks;
    looks.push_back(look_name(opt, ip, &ptr));
    if (!branded && (has_port(ports, 80) || has_port(ports, 5000))) {
      looks.push_back(look_page(opt, ip, has_port(ports, 80) ? 80 : 5000, &page));
    }
    if (!branded && (has_port(ports, 443) || has_port(ports, 8443))) {
      looks.push_back(look_cert(opt, ip, has_port(ports, 443) ? 443 : 8443, &cn));
    }
    if (!branded && !ports.empty()) looks.push_back(onvif_unicast(opt, c, ip, ports));
    co_await detail::run_all(std::move(looks));
    std::lock_guard lk(c.mu);
    auto it = c.m.find(key);
    if (it != c.m.end()) {
      Device& d = it->second;
      set_name(d, "PTR", ptr);
      set_name(d, "HTTP", page.title);
      set_name(d, "TLS", cn);
      if (!page.server.empty()) d.server = clean(d.server + " " + page.server, 200);
      if (d.hint.empty() && d.brand.empty()) {
        const std::string text = ascii_lower(page.title + " " + page.server);
        if (!guess_camera_brand(text).empty()) d.hint = "camera";
        if (text.find("tasmota") != std::string::npos) d.brand = "Tasmota";
      }
    }
  } catch (...) {
  }
  slots.try_receive([](boost::system::error_code) {});
}

Task<void> ask_names(std::vector<std::string> ips, std::uint16_t port, QueryBuilder query, AnswerParser parse,
                     Clock::duration wait, std::map<std::string, std::string>* out) {
  *out = co_await udp_ask(std::move(ips), port, std::move(query), std::move(parse), wait);
}

// The Home Assistant check of one device, without the collector's mutex.
Task<bool> home_assistant_answers(const ScanOptions& opt, std::string ip) {
  HttpAnswer a = co_await http_get_body(opt.probe.http(), opt.probe.url(false, ip, 8123, "/"), opt.lookup_timeout);
  co_return a.status != 0 && ascii_lower(a.body).find("home assistant") != std::string::npos;
}

// --- the scan's phases ---

Task<void> sweep(const ScanOptions& opt, Collector& c, std::vector<LocalNet> nets, Clock::time_point until) {
  const SweepSink sink = sweep_sink(c);
  co_await run_until(subnet_probe(opt.probe, sink, std::move(nets)), until);
}

Task<void> discovery_phase(const ScanOptions& opt, Collector& c, const std::vector<LocalNet>& nets,
                           Clock::time_point deadline, Clock::time_point multicast_until,
                           const std::vector<std::string>& interfaces) {
  const Clock::time_point now = Clock::now();
  std::vector<Task<void>> sources;
  sources.push_back(guarded(ssdp(opt.discovery, c, multicast_until)));
  sources.push_back(guarded(ws_discovery(opt.discovery, c, multicast_until)));
  sources.push_back(guarded(mdns_services(opt.discovery, c, multicast_until, interfaces)));
  sources.push_back(guarded(tuya_listen(opt.discovery, c, std::min(opt.tuya_listen, deadline - now))));
  sources.push_back(guarded(sweep(opt, c, nets, std::min(deadline, now + opt.sweep_limit))));
  co_await detail::run_all(std::move(sources));
}

void merge_arp(Collector& c, const std::map<std::string, std::string>& arp, const std::vector<std::string>& nets) {
  for (const auto& [ip, mac] : arp) {
    if (!arp_entry_taken(ip, mac, nets)) continue;
    c.add(parse_ip(ip), [&](Device& d) {
      d.mac = first_non_empty({d.mac, mac});
      if (d.via.empty()) d.via = {"ARP"};
    });
  }
  std::lock_guard lk(c.mu);
  for (auto& [key, d] : c.m) {
    if (d.mac.empty()) {
      auto it = arp.find(d.ip);
      if (it != arp.end()) d.mac = it->second;
    }
    if (d.vendor.empty() && !d.mac.empty()) d.vendor = mac_vendor(d.mac);
    if (d.brand.empty()) {
      std::string bare = d.mac;
      bare.erase(std::remove(bare.begin(), bare.end(), ':'), bare.end());
      if (ascii_lower(d.vendor).find("shelly") != std::string::npos) {
        d.brand = "Shelly";
      } else if (is_airthings_mac(bare)) {
        d.brand = "Airthings";
      }
    }
  }
}

Task<void> second_look(const ScanOptions& opt, Collector& c, IdentCache& cache, Clock::time_point deadline) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lk(c.mu);
    for (const auto& [key, d] : c.m) {
      if (mhi_candidate(d) || (d.fp.brand.empty() && cache.cached(d).brand == "MHI")) candidates.push_back(key);
    }
  }
  if (candidates.empty()) co_return;
  const std::function<void(const std::string&, const FpVerdict&)> apply = [&c](const std::string& ip,
                                                                               const FpVerdict& v) {
    std::lock_guard lk(c.mu);
    auto it = c.m.find(ip);
    if (it != c.m.end()) apply_fp(it->second, FpResult{v.brand, v.model, v.name, v.typ});
  };
  co_await run_until(mhi_second_look(opt.probe, std::move(candidates), apply), deadline);
}

std::vector<Device> finish(Collector& c) {
  std::vector<Device> out;
  std::lock_guard lk(c.mu);
  for (auto& [key, d] : c.m) {
    finalize(d);
    std::sort(d.services.begin(), d.services.end());
    d.ports.assign(d.port_set.begin(), d.port_set.end());
    std::sort(d.via.begin(), d.via.end());
    out.push_back(d);
  }
  return out;
}

}  // namespace

const ScanOptions& default_scan_options() {
  static const ScanOptions opt;
  return opt;
}

SweepSink sweep_sink(Collector& c) {
  SweepSink s;
  s.known = [&c](const std::string& ip) {
    std::lock_guard lk(c.mu);
    return c.m.contains(ip);
  };
  s.record = [&c](const HostFindings& f) { c.add(parse_ip(f.ip), [&](Device& d) { apply_findings(d, f); }); };
  return s;
}

void apply_findings(Device& d, const HostFindings& f) {
  add_via(d, "probe");
  for (const auto p : f.open) d.port_set.insert(p);
  if (!f.fp.brand.empty()) {
    d.brand = f.fp.brand;
    d.fp = FpResult{f.fp.brand, f.fp.model, f.fp.name, f.fp.typ};
  }
  if (!f.fp.model.empty()) d.model = clean(f.fp.model, 60);
  if (!f.fp.name.empty()) set_name(d, "fp", f.fp.name);
  if (!f.fp.typ.empty()) d.type = f.fp.typ;
  if (f.web.port != 0 || d.web_port == 0) {
    d.web_port = f.web.port;
    d.web_tls = f.web.tls;
  }
  if (!f.fp.brand.empty()) return;
  PortRuleFields fields{d.brand, d.model, d.hint};
  apply_port_rules(f.open, fields);
  d.brand = fields.brand;
  d.model = fields.model;
  d.hint = fields.hint;
}

bool mhi_candidate(const Device& d) {
  if (!d.fp.brand.empty() || d.role == "self" || d.role == "router" || d.kind == "fernhold") return false;
  if (d.port_set.contains(51443)) return true;
  if (ascii_lower(d.vendor).find("broadlink") != std::string::npos) return true;
  for (const auto& [source, name] : d.names) {
    std::string upper = name;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.starts_with("BL-")) return true;
  }
  return false;
}

int scan_rank(const Device& d) {
  if (d.role == "self") return 0;
  if (d.kind == "fernhold") return 1;
  if (d.role == "router") return 2;
  if (!d.brand.empty() || d.kind == "camera") return 3;
  if (d.kind == "other") return 5;
  return 4;
}

void sort_scan_result(std::vector<Device>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    const int ra = scan_rank(a), rb = scan_rank(b);
    if (ra != rb) return ra < rb;
    return ip_less(a.ip, b.ip);
  });
}

bool arp_entry_taken(const std::string& ip, const std::string& mac, const std::vector<std::string>& nets) {
  const auto a = parse_ip(ip);
  if (!a) return false;
  if (mac.starts_with("ff:ff") || mac.starts_with("01:00:5e") || mac.starts_with("33:33")) return false;
  if (!in_nets(ip, nets)) return false;
  if (a->is_v4()) {
    const auto last = a->to_v4().to_bytes()[3];
    if (last == 255 || last == 0) return false;
  }
  return true;
}

std::string page_title(std::string_view body) {
  static const RE2 re(R"((?is)<title[^>]*>([^<]{1,120})</title>)");
  std::string got;
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), re, &got)) return {};
  std::string out;
  for (const std::string_view w : util::fields(got)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

const std::string& onvif_request_body() {
  static const std::string body =
      R"(<?xml version="1.0" encoding="utf-8"?>)"
      R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>)"
      R"(<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>)";
  return body;
}

bool onvif_accepted(std::string_view answer) {
  auto has = [&](std::string_view s) { return answer.find(s) != std::string_view::npos; };
  if (has("<GetSystemDateAndTime xmlns")) return false;  // the request echoed
  return has("GetSystemDateAndTimeResponse") || (has("Envelope") && has("www.onvif.org"));
}

Task<void> identify(const ScanOptions& opt, Collector& c, const std::vector<LocalNet>& nets,
                    const std::set<std::string>& own, Clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::vector<std::string> cidrs = net_texts(nets);
  const std::string host = opt.host_name ? opt.host_name() : system_host_name();
  const NetSources net = opt.net;
  const auto read_gateway = [net] { return default_gateway(net); };
  auto gw = co_await workers_of(opt).run(read_gateway);
  const std::string gateway = gw ? *gw : std::string();
  std::vector<std::string> ha_checks;
  {
    std::lock_guard lk(c.mu);
    for (const auto& n : nets) {
      Device& d = take_device(c, n.ip.to_string());
      d.role = "self";
      add_via(d, "self");
      set_name(d, "self", host);
      d.type = "computer";
    }
    if (!gateway.empty() && !is_own_or_outside(gateway, own, cidrs)) {
      Device& d = take_device(c, gateway);
      add_via(d, "gateway");
      d.role = "router";
      d.type = gateway_kind(gateway) == "router" ? "router" : "phone";
    }
    for (const auto& [key, d] : c.m) {
      if (d.brand == "Home Assistant" && std::find(d.via.begin(), d.via.end(), "mDNS") == d.via.end()) {
        ha_checks.push_back(key);
      }
    }
  }
  for (const auto& key : ha_checks) {  // one after the other, without the mutex
    const bool real = co_await home_assistant_answers(opt, key);
    std::lock_guard lk(c.mu);
    auto it = c.m.find(key);
    if (!real && it != c.m.end()) it->second.brand.clear();
  }
  std::vector<std::string> others;
  {
    std::lock_guard lk(c.mu);
    for (const auto& [key, d] : c.m) {
      if (d.role != "self") others.push_back(key);
    }
  }
  std::sort(others.begin(), others.end());
  std::map<std::string, std::string> netbios, llmnr;
  Slots slots(co_await asio::this_coro::executor, std::max<std::size_t>(opt.identify_slots, 1));
  std::vector<Task<void>> tasks;
  tasks.push_back(
      guarded(ask_names(others, opt.netbios_port, netbios_queries(), parse_netbios, opt.name_wait, &netbios)));
  tasks.push_back(guarded(ask_names(others, opt.llmnr_port, llmnr_queries(), parse_dns_ptr, opt.name_wait, &llmnr)));
  for (const auto& key : others) tasks.push_back(guarded(identify_one(opt, c, key, slots)));
  co_await run_until(detail::run_all(std::move(tasks)), std::min(deadline, Clock::now() + opt.naming_limit));
  std::lock_guard lk(c.mu);
  for (const auto* answers : {&netbios, &llmnr}) {
    const char* source = answers == &netbios ? "NetBIOS" : "LLMNR";
    for (const auto& [ip, name] : *answers) {
      auto it = c.m.find(ip);
      if (it != c.m.end()) set_name(it->second, source, name);
    }
  }
}

Task<std::vector<Device>> scan(Clock::time_point deadline, Clock::duration listen, std::vector<std::string> interfaces,
                               const ScanOptions& opt) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::vector<LocalNet> nets = local_nets(opt.net);
  const std::set<std::string> own = own_addresses(opt, nets);
  Collector c;
  const Clock::time_point multicast_until = std::min(deadline, Clock::now() + listen + opt.multicast_extra);
  co_await discovery_phase(opt, c, nets, deadline, multicast_until, interfaces);

  const NetSources net = opt.net;
  const auto read_arp = [net] { return arp_table(net); };
  auto arp = co_await workers_of(opt).run(read_arp);
  merge_arp(c, arp ? *arp : std::map<std::string, std::string>{}, net_texts(nets));

  co_await guarded(identify(opt, c, nets, own, deadline));
  IdentCache& cache = opt.cache ? *opt.cache : shared_ident_cache();
  co_await guarded(second_look(opt, c, cache, deadline));
  cache.apply(c);
  std::vector<Device> out = finish(c);
  sort_scan_result(out);
  co_return out;
}

}  // namespace kb::lan
