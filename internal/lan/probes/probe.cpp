#include "internal/lan/probes/probe.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "internal/lan/detail/run_all.hpp"
#include "internal/lan/identify/scan_types.hpp"
#include "internal/lan/netaddr.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::lan {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr std::size_t kMhiBodyCap = 8192;

// Whether the caller of this coroutine has been cancelled.
Task<bool> probe_ended() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

bool fp_has_port(const std::vector<std::uint16_t>& ports, std::uint16_t p) {
  return std::find(ports.begin(), ports.end(), p) != ports.end();
}

std::string first_set(const std::string& a, const std::string& b, const std::string& c = {}) {
  return !a.empty() ? a : !b.empty() ? b : c;
}

bool fp_present(const util::Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

const util::Json& fp_member(const util::Json& obj, const char* key) {
  static const util::Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// --- the fingerprint probes; an empty brand is no verdict ---

std::string shelly_model_of(std::string_view type) {
  const auto& models = shelly_models();
  const auto it = models.find(type);
  return it == models.end() ? std::string() : it->second;
}

Task<FpVerdict> shelly_probe(const ProbeConfig& cfg, std::string ip) {
  util::Json o;
  const bool got = co_await get_json(cfg.http(), cfg.url(false, ip, 80, "/shelly"), o);
  if (!got || !o.is_object()) co_return FpVerdict{};
  std::string model, name;
  if (!json_str(o, "gen").empty()) {
    model = "Shelly " + first_set(json_str(o, "app"), json_str(o, "model"));
    name = json_str(o, "name");
    if (name.empty()) {
      util::Json info;
      const bool ok = co_await get_json(cfg.http(), cfg.url(false, ip, 80, "/rpc/Shelly.GetDeviceInfo"), info);
      if (ok) name = json_str(info, "name");
    }
  } else if (const std::string type = json_str(o, "type"); !type.empty() && fp_present(o, "mac")) {
    model = cfg.shelly_model ? cfg.shelly_model(type) : shelly_model_of(type);
    if (model.empty()) model = "Shelly " + type;
    util::Json settings;
    const bool ok = co_await get_json(cfg.http(), cfg.url(false, ip, 80, "/settings"), settings);
    if (ok) name = json_str(settings, "name");
  } else {
    co_return FpVerdict{};
  }
  co_return FpVerdict{"Shelly", model, first_set(name, model), "iot"};
}

bool is_tasmota_word(const std::string& s) { return ascii_lower(s) == "tasmota"; }

Task<FpVerdict> tasmota_probe(const ProbeConfig& cfg, std::string ip) {
  util::Json o;
  const bool got = co_await get_json(cfg.http(), cfg.url(false, ip, 80, "/cm?cmnd=Status"), o);
  if (!got) co_return FpVerdict{};
  const util::Json& st = fp_member(o, "Status");
  if (!st.is_object()) co_return FpVerdict{};
  std::string name = json_str(st, "DeviceName");
  const util::Json& friendly = fp_member(st, "FriendlyName");
  if (friendly.is_array() && !friendly.empty() && (name.empty() || is_tasmota_word(name))) {
    name = first_set(json_str(friendly.front()), name);
  }
  std::string topic = json_str(st, "Topic");
  if ((name.empty() || is_tasmota_word(name)) && !topic.empty() && !is_tasmota_word(topic)) {
    if (topic.starts_with("tasmota_")) topic.erase(0, 8);
    if (topic.starts_with("tasmota-")) topic.erase(0, 8);
    name = "Tasmota " + topic;
  }
  const std::string brand = ascii_lower(name).find("sonoff") != std::string::npos ? "Sonoff" : "Tasmota";
  co_return FpVerdict{brand, "Tasmota", first_set(name, "Tasmota"), "iot"};
}

Task<FpVerdict> hue_probe(const ProbeConfig& cfg, std::string ip) {
  util::Json o;
  const bool got = co_await get_json(cfg.http(), cfg.url(false, ip, 80, "/api/config"), o);
  if (!got || !fp_present(o, "bridgeid")) {
    co_return FpVerdict{};
  }
  co_return FpVerdict{"Hue", "Philips Hue Bridge", json_str(o, "name"), "iot"};
}

Task<FpVerdict> mhi_probe(const ProbeConfig& cfg, std::string ip) {
  const bool hit = co_await probe_mhi(cfg, ip);
  co_return hit ? mhi_verdict() : FpVerdict{};
}

// The answer of a Samsung television: an object whose "device" is an object and whose
// "name" is a text, when they are there at all.
bool samsung_shape(const util::Json& o) {
  if (!o.is_object()) return false;
  const util::Json& dev = fp_member(o, "device");
  const util::Json& name = fp_member(o, "name");
  return (dev.is_null() || dev.is_object()) && (name.is_null() || name.is_string());
}

Task<FpVerdict> samsung_probe(const ProbeConfig& cfg, std::string ip) {
  util::Json o;
  bool ok = co_await get_json(cfg.http(), cfg.url(false, ip, 8001, "/api/v2/"), o);
  if (!ok || !samsung_shape(o)) {
    o = util::Json();
    ok = co_await get_json(cfg.http(), cfg.url(true, ip, 8002, "/api/v2/"), o);
    if (!ok || !samsung_shape(o)) co_return FpVerdict{};
  }
  const util::Json& dev = fp_member(o, "device");
  co_return FpVerdict{"Samsung", first_set(json_str(dev, "modelName"), "Smart TV"),
                      first_set(json_str(dev, "name"), json_str(o, "name"), "Samsung TV"), "tv"};
}

Task<FpVerdict> cast_probe(const ProbeConfig& cfg, std::string ip) {
  util::Json o;
  const bool got = co_await get_json(cfg.http(), cfg.url(false, ip, 8008, "/setup/eureka_info"), o);
  if (!got || !o.is_object()) {
    co_return FpVerdict{};
  }
  co_return FpVerdict{"Google Cast", "Chromecast", first_set(json_str(o, "name"), "Chromecast"), "tv"};
}

Task<FpVerdict> philips_probe(const ProbeConfig& cfg, std::string ip) {
  for (int i = 0; i < 3; ++i) {
    const std::string u = i == 0   ? cfg.url(false, ip, 1925, "/6/system")
                          : i == 1 ? cfg.url(true, ip, 1926, "/6/system")
                                   : cfg.url(false, ip, 1925, "/1/system");
    util::Json o;
    const bool ok = co_await get_json(cfg.http(), u, o);
    if (!ok || !o.is_object()) continue;
    co_return FpVerdict{"Philips", first_set(json_str(o, "model"), "Smart TV"),
                        first_set(json_str(o, "name"), "Philips TV"), "tv"};
  }
  co_return FpVerdict{};
}

Task<FpVerdict> lg_probe(const ProbeConfig& cfg, std::string ip, bool port_3001) {
  HttpAnswer a = co_await http_get_body(cfg.http(), cfg.url(false, ip, 3000, "/"), cfg.http_timeout);
  if (a.status == 0) co_return FpVerdict{};
  const std::string text = ascii_lower(a.body + a.header("Server"));
  if (text.find("webos") == std::string::npos && text.find("lg") == std::string::npos && !port_3001) {
    co_return FpVerdict{};
  }
  co_return FpVerdict{"LG", "webOS TV", "LG TV", "tv"};
}

struct VerdictChoice {
  std::mutex mu;
  FpVerdict chosen;  // guarded by mu
};

Task<void> offer_verdict(Task<FpVerdict> probe, std::shared_ptr<VerdictChoice> choice) {
  co_await asio::this_coro::throw_if_cancelled(false);
  FpVerdict v = co_await std::move(probe);
  if (v.brand.empty()) co_return;
  std::lock_guard lk(choice->mu);
  if (choice->chosen.brand.empty()) choice->chosen = std::move(v);
}

// --- workers ---

struct PortJob {
  const ProbeConfig* cfg;
  std::string ip;
  std::vector<std::uint16_t> ports;
  Clock::duration timeout;
  std::atomic<std::size_t> next{0};
  std::vector<int> outcome;
};

Task<void> port_worker(std::shared_ptr<PortJob> job) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    const std::size_t i = job->next.fetch_add(1);
    if (i >= job->ports.size()) co_return;
    const int outcome = co_await tcp_probe(job->ip, job->cfg->real_port(job->ports[i]), job->timeout);
    job->outcome[i] = outcome;
  }
}

struct HostQueue {
  const ProbeConfig* cfg;
  const SweepSink* sink;
  std::vector<std::string> ips;
  Pass pass;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::string> silent;  // guarded by mu
};

Task<void> host_worker(std::shared_ptr<HostQueue> q) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    const std::size_t i = q->next.fetch_add(1);
    if (i >= q->ips.size()) co_return;
    const bool ended = co_await probe_ended();
    if (ended) continue;  // dropped, not silent
    const bool found = co_await probe_host(*q->cfg, *q->sink, q->ips[i], q->pass);
    if (found) continue;
    std::lock_guard lk(q->mu);
    q->silent.push_back(q->ips[i]);
  }
}

Task<void> mhi_look_one(const ProbeConfig& cfg, std::string ip,
                        const std::function<void(const std::string&, const FpVerdict&)>& apply) {
  bool open = false;
  for (int i = 0; i < 2 && !open; ++i) {
    const bool ended = co_await probe_ended();
    if (ended) co_return;
    const int outcome = co_await tcp_probe(ip, cfg.real_port(51443), cfg.mhi_connect_timeout);
    open = outcome == 1;
  }
  if (!open) co_return;
  const bool hit = co_await probe_mhi(cfg, ip);
  if (hit) apply(ip, mhi_verdict());
}

Task<void> mhi_look_task(const ProbeConfig* cfg, std::string ip,
                         const std::function<void(const std::string&, const FpVerdict&)>* apply) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await util::within(mhi_look_one(*cfg, std::move(ip), *apply), cfg->mhi_look_deadline);
}

}  // namespace

FpVerdict mhi_verdict() { return FpVerdict{"MHI", "WF-RAC", "MHI heat pump", "heatpump"}; }

std::uint16_t ProbeConfig::real_port(std::uint16_t port) const {
  auto it = port_map.find(port);
  return it == port_map.end() ? port : it->second;
}

std::string ProbeConfig::url(bool tls, std::string_view ip, std::uint16_t port, std::string_view path) const {
  return std::string(tls ? "https://" : "http://") + std::string(ip) + ":" + std::to_string(real_port(port)) +
         std::string(path);
}

const ProbeConfig& default_probe_config() {
  static const ProbeConfig cfg;
  return cfg;
}

std::vector<std::string> subnet_ips(const std::vector<LocalNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) {
    int prefix = canonical_prefix(n.mask);
    if (prefix < 0) prefix = 0;
    std::uint64_t size = std::uint64_t{1} << (32 - prefix);
    std::array<std::uint8_t, 4> base = n.net.to_bytes();
    if (size > 256) {
      base = n.ip.to_bytes();
      base[3] = 0;
      size = 256;
    }
    const std::string self = n.ip.to_string();
    for (std::uint64_t i = 1; i + 1 < size; ++i) {
      std::array<std::uint8_t, 4> b = base;
      b[3] = static_cast<std::uint8_t>(b[3] + i);
      std::string ip = asio::ip::address_v4(b).to_string();
      if (ip == self || std::find(out.begin(), out.end(), ip) != out.end()) continue;
      out.push_back(std::move(ip));
    }
  }
  return out;
}

void knock(const Executor& ex, const std::vector<std::string>& ips, std::uint16_t port) {
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return;
  const std::uint8_t zero[1] = {0};
  for (const auto& ip : ips) {
    const auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) continue;
    sock.send_to(asio::buffer(zero), udp::endpoint(addr, port), 0, ec);
  }
}

bool is_refused(std::error_code ec) {
  if (!ec) return false;
  if (ec == std::errc::connection_refused) return true;
  // The refusal's number on BSD and macOS, Linux and Windows, whatever the category says.
  const bool system = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return system && (ec.value() == 61 || ec.value() == 111 || ec.value() == 10061);
}

Task<int> tcp_probe(std::string ip, std::uint16_t port, Clock::duration timeout) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool ended = co_await probe_ended();
  if (ended) co_return -1;
  boost::system::error_code pec;
  const auto addr = asio::ip::make_address_v4(ip, pec);
  if (pec) co_return -1;
  const Executor ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto r = co_await util::within(sock.async_connect(tcp::endpoint(addr, port), use_tuple), timeout);
  if (!r) co_return -1;
  const auto [ec] = *r;
  if (!ec) {
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return 1;
  }
  co_return is_refused(ec) ? 0 : -1;
}

Task<PortScan> probe_ports(const ProbeConfig& cfg, std::string ip, std::vector<std::uint16_t> ports,
                           Clock::duration timeout) {
  auto job = std::make_shared<PortJob>();
  job->cfg = &cfg;
  job->ip = std::move(ip);
  job->ports = std::move(ports);
  job->timeout = timeout;
  job->outcome.assign(job->ports.size(), -1);
  const std::size_t workers = std::min(std::max<std::size_t>(cfg.connects_per_host, 1), job->ports.size());
  std::vector<Task<void>> tasks;
  for (std::size_t i = 0; i < workers; ++i) tasks.push_back(port_worker(job));
  co_await detail::run_all(std::move(tasks));
  PortScan out;
  for (std::size_t i = 0; i < job->ports.size(); ++i) {
    if (job->outcome[i] == 1) out.open.push_back(job->ports[i]);
    if (job->outcome[i] >= 0) out.alive = true;
  }
  co_return out;
}

void apply_port_rules(const std::vector<std::uint16_t>& open, PortRuleFields& dev) {
  if (fp_has_port(open, 8081)) {
    if (dev.brand.empty()) dev.brand = "Sonoff";
    if (dev.model.empty()) dev.model = "DIY";
  } else if (fp_has_port(open, 8123)) {
    if (dev.brand.empty()) dev.brand = "Home Assistant";
  } else if (fp_has_port(open, 8443) && !fp_has_port(open, 80)) {
    if (dev.brand.empty()) dev.brand = "IKEA Dirigera";
  }
  if (fp_has_port(open, 554) && dev.brand != "IKEA Dirigera") dev.hint = "camera";
}

Task<FpVerdict> fingerprint(const ProbeConfig& cfg, std::string ip, std::vector<std::uint16_t> open) {
  std::vector<Task<FpVerdict>> probes;
  if (fp_has_port(open, 80)) {
    probes.push_back(shelly_probe(cfg, ip));
    probes.push_back(tasmota_probe(cfg, ip));
    probes.push_back(hue_probe(cfg, ip));
  }
  if (fp_has_port(open, 51443)) probes.push_back(mhi_probe(cfg, ip));
  if (fp_has_port(open, 8001) || fp_has_port(open, 8002)) probes.push_back(samsung_probe(cfg, ip));
  if (fp_has_port(open, 8008)) probes.push_back(cast_probe(cfg, ip));
  if (fp_has_port(open, 1925) || fp_has_port(open, 1926)) probes.push_back(philips_probe(cfg, ip));
  if (fp_has_port(open, 3000) || fp_has_port(open, 3001)) probes.push_back(lg_probe(cfg, ip, fp_has_port(open, 3001)));
  auto choice = std::make_shared<VerdictChoice>();
  std::vector<Task<void>> tasks;
  for (auto& p : probes) tasks.push_back(offer_verdict(std::move(p), choice));
  co_await detail::run_all(std::move(tasks));
  std::lock_guard lk(choice->mu);
  co_return choice->chosen;
}

bool is_web_page(const HttpAnswer& a) {
  if (a.status == 0) return false;
  if ((a.status >= 300 && a.status <= 399) || a.status == 401) return true;
  if (ascii_lower(a.header("Content-Type")).find("html") != std::string::npos) return true;
  const std::string body = ascii_lower(a.body);
  return body.find("<html") != std::string::npos || body.find("<!doctype") != std::string::npos;
}

Task<WebPage> find_web_page(const ProbeConfig& cfg, std::string ip, std::vector<std::uint16_t> open) {
  for (const auto& c : cfg.web_pages) {
    if (!fp_has_port(open, c.port)) continue;
    HttpAnswer a = co_await http_get_body(cfg.http(), cfg.url(c.tls, ip, c.port, "/"), cfg.http_timeout);
    if (is_web_page(a)) co_return WebPage{c.port, c.tls};
  }
  co_return WebPage{};
}

std::string mhi_request_body(std::int64_t now) {
  util::Json body;
  body["apiVer"] = "1.0";
  body["command"] = "getDeviceInfo";
  body["deviceId"] = "kitebarrow";
  body["operatorId"] = "kitebarrow";
  body["timestamp"] = now;
  return util::dump_compact(body);
}

bool mhi_hit(std::string_view body) {
  auto j = util::parse_json(body);
  return j && fp_present(fp_member(*j, "contents"), "airconId");
}

Task<bool> probe_mhi(const ProbeConfig& cfg, std::string ip) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  HttpRequest rq;
  rq.method = "POST";
  rq.content_type = "application/json";
  rq.body = mhi_request_body(now.count());
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool ended = co_await probe_ended();
    if (!ended && attempt > 0) {
      co_await util::sleep_for(cfg.mhi_retry_wait);
      ended = co_await probe_ended();
    }
    if (ended) co_return false;
    for (int scheme = 0; scheme < 2; ++scheme) {
      const bool tls = scheme == 1;
      rq.url = cfg.url(tls, ip, 51443, "/beaver/command");
      HttpAnswer a = co_await cfg.http().send(rq, kMhiBodyCap, cfg.http().timeout());
      if (a.status == 0) continue;
      if (mhi_hit(a.body)) co_return true;
      break;  // an answer that is no hit ends the try
    }
  }
  co_return false;
}

Task<bool> probe_host(const ProbeConfig& cfg, const SweepSink& sink, std::string ip, Pass pass) {
  const PortScan first =
      co_await probe_ports(cfg, ip, cfg.first_ports, pass == Pass::first ? cfg.first_timeout : cfg.first_timeout_retry);
  if (!first.alive && (pass == Pass::first || !sink.known || !sink.known(ip))) co_return false;
  const PortScan second = co_await probe_ports(cfg, ip, cfg.second_ports, cfg.second_timeout);
  const PortScan third = co_await probe_ports(cfg, ip, cfg.third_ports, cfg.third_timeout);
  HostFindings f;
  f.ip = ip;
  f.open = first.open;
  f.open.insert(f.open.end(), second.open.begin(), second.open.end());
  f.open.insert(f.open.end(), third.open.begin(), third.open.end());
  if (f.open.empty() && !first.alive) co_return false;
  f.fp = co_await fingerprint(cfg, ip, f.open);
  if (f.fp.brand != "Hue" && f.fp.brand != "MHI") {
    f.web = co_await find_web_page(cfg, ip, f.open);
  }
  if (sink.record) sink.record(f);
  co_return true;
}

Task<std::vector<std::string>> run_probe(const ProbeConfig& cfg, const SweepSink& sink, std::vector<std::string> ips,
                                         Pass pass, std::size_t workers) {
  auto q = std::make_shared<HostQueue>();
  q->cfg = &cfg;
  q->sink = &sink;
  q->ips = std::move(ips);
  q->pass = pass;
  std::vector<Task<void>> tasks;
  const std::size_t n = std::min(std::max<std::size_t>(workers, 1), q->ips.size());
  for (std::size_t i = 0; i < n; ++i) tasks.push_back(host_worker(q));
  co_await detail::run_all(std::move(tasks));
  std::lock_guard lk(q->mu);
  co_return std::move(q->silent);
}

Task<void> subnet_probe(const ProbeConfig& cfg, const SweepSink& sink, std::vector<LocalNet> nets) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const Executor ex = co_await asio::this_coro::executor;
  const std::vector<std::string> ips = subnet_ips(nets);
  knock(ex, ips, cfg.knock_port);
  co_await util::sleep_for(cfg.knock_wait);
  bool ended = co_await probe_ended();
  if (ended) co_return;
  knock(ex, ips, cfg.knock_port);
  std::vector<std::string> silent = co_await run_probe(cfg, sink, ips, Pass::first, cfg.first_workers);
  ended = co_await probe_ended();
  if (silent.empty() || ended) co_return;
  knock(ex, silent, cfg.knock_port);
  co_await util::sleep_for(cfg.retry_knock_wait);
  ended = co_await probe_ended();
  if (ended) co_return;
  co_await run_probe(cfg, sink, std::move(silent), Pass::second, cfg.second_workers);
}

Task<void> mhi_second_look(const ProbeConfig& cfg, std::vector<std::string> candidates,
                           std::function<void(const std::string& ip, const FpVerdict&)> apply) {
  std::vector<Task<void>> tasks;
  for (const auto& ip : candidates) tasks.push_back(mhi_look_task(&cfg, ip, &apply));
  co_await detail::run_all(std::move(tasks));
}

}  // namespace kb::lan
