#include "app/routes/state.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/app.hpp"
#include "app/version.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/winutil/winutil.hpp"

namespace kb::app {

using util::Json;

namespace {

// Fixed addresses of the maker's pages.
constexpr std::string_view kPrivacyUrl = "https://kitebarrow.app/privacy";
constexpr std::string_view kAndroidUrl = "https://kitebarrow.app/android";

// Whether FERNHOLD_RELAYS named anything at the start.
bool relays_from_env(const std::optional<std::string>& v) {
  if (!v) return false;
  return std::any_of(v->begin(), v->end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

Json texts_or_null(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

}  // namespace

std::int64_t pair_secs(double seconds_left) {
  return static_cast<std::int64_t>(std::trunc(seconds_left)) + 1;
}

std::int64_t max_file_mb(const settings::Settings& s) {
  return settings::is_max_file_option(s.max_file_mb) ? s.max_file_mb : 2048;
}

Json dev_view(const node::PairedDevice& d, const node::ConnPath& c, bool running) {
  Json j = node::to_json(d);
  if (!j.contains("grants")) j["grants"] = Json::object();
  const bool online = running && !c.path.empty();
  j["online"] = online;
  if (online) {
    j["via"] = c.path;
    if (c.rtt_ms != 0) j["rtt"] = c.rtt_ms;
  }
  return j;
}

State state(App& a) {
  const settings::Settings s = a.st().get();
  std::string log = a.logs_json();
  const PairingView pairing = pairing_view(a);
  const bool running = a.node().running();
  const std::vector<node::PairedDevice> paired = paired_devices(a);
  const std::vector<Notice> notices = a.notices();
  const std::optional<PendingLink> pending = a.pending();
  // A remote device's homes refresh in the background inside home_snapshot.
  ChatView chat = chat_threads(a);

  State st;
  auto& m = st.keys;
  m["addrs"] = running ? texts_or_null(a.node().share_addrs()) : Json(nullptr);
  m["advertising"] = advertising(a);
  m["androidUrl"] = kAndroidUrl;
  m["dataDir"] = a.data_dir().string();
  m["deviceName"] = s.device_name;
  Json devices = Json::array();
  for (const auto& d : paired) devices.push_back(dev_view(d, running ? conn_info(a, d.id) : node::ConnPath{}, running));
  m["devices"] = std::move(devices);
  m["direct"] = direct_stats(a);
  m["downloadDir"] = download_dir(s);
  m["firewall"] = fw_view(a, s);
  m["homes"] = home_snapshot(a);
  Json hosts = Json::array();
  for (const auto& h : s.hosts) hosts.push_back(settings::to_json(h));
  m["hosts"] = std::move(hosts);
  m["lang"] = s.lang;
  Json langs = Json::array();
  for (const auto& l : i18n::Languages) langs.push_back(Json{{"code", l.code}, {"name", l.name}});
  m["langs"] = std::move(langs);
  m["log"] = nullptr;
  st.log = std::move(log);
  m["maxFileMB"] = max_file_mb(s);
  m["maxFileOpts"] = settings::kMaxFileOptions;
  m["messages"] = std::move(chat.threads);
  m["msgUnread"] = chat.unread;
  Json ns = Json::array();
  for (const auto& n : notices) ns.push_back(Json{{"id", n.id}, {"name", n.name}, {"time", n.time}});
  m["notices"] = std::move(ns);
  m["pairSecs"] = pairing.valid ? pair_secs(pairing.seconds_left) : 0;
  m["pairUri"] = pairing.uri;
  m["pairing"] = pairing.valid && running;
  m["peerId"] = a.node().peer_id().to_base58();
  if (pending) {
    Json p = Json::object();
    p["link"] = pending->link;
    p["id"] = pending->id;
    p["hasToken"] = pending->has_token;
    if (!pending->known.empty()) p["known"] = pending->known;
    m["pending"] = std::move(p);
  } else {
    m["pending"] = nullptr;
  }
  m["platform"] = winutil::kPlatformName;
  m["port"] = a.node().port();
  m["privacyUrl"] = kPrivacyUrl;
  m["recvCount"] = recv_count(a);
  m["recvDir"] = s.recv_dir;
  m["relays"] = s.relays;
  m["relaysEnv"] = relays_from_env(a.wan().switches().relays);
  m["role"] = s.role;
  m["running"] = running;
  m["selected"] = s.selected;
  m["setupDone"] = s.setup_done;
  m["shares"] = shares_view(a);
  m["sort"] = s.sort;
  m["theme"] = s.theme;
  m["transfers"] = transfer_snapshot(a);
  m["update"] = upd_view(a, s);
  m["version"] = kVersion;
  m["view"] = s.view;
  return st;
}

std::string to_text(const State& s) {
  std::string out;
  out.reserve(s.log.size() + 16384);
  out += '{';
  for (const auto& [k, v] : s.keys) {
    if (out.size() > 1) out += ',';
    out += util::dump_compact(Json(k));
    out += ':';
    out += k == "log" ? s.log : util::dump_compact(v);
  }
  out += '}';
  return out;
}

Json to_json(const State& s) {
  Json j = Json::object();
  for (const auto& [k, v] : s.keys) {
    if (k == "log") {
      auto log = util::parse_json(s.log);
      j.emplace(k, log ? std::move(*log) : Json(nullptr));
    } else {
      j[k] = v;
    }
  }
  return j;
}

Reply state_reply(const State& s) {
  Reply r;
  r.text = to_text(s);
  return r;
}

}  // namespace kb::app
