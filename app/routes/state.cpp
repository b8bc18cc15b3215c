#include "app/routes/state.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/app.hpp"
#include "app/files/download_dir.hpp"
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

// The pairing window: whether a valid code exists, the seconds left and the link.
struct PairingView {
  bool valid = false;
  double seconds_left = 0;
  std::string uri;
};

PairingView pairing_view(App& a) {
  const auto info = a.node().pairing_info();
  PairingView v;
  if (!info.valid) return v;
  v.valid = true;
  // The code's end is on the node's clock.
  const std::chrono::duration<double> left = info.expires - a.node().opt().now();
  v.seconds_left = std::max(0.0, left.count());
  v.uri = a.pair_uri();
  return v;
}

// The status of each saved home, in the order of the "hosts" setting; a remote device's
// homes refresh in the background first.
Json home_snapshot(App& a) {
  if (a.st().get().role == "remote") a.homes().refresh(false);
  Json out = Json::array();
  for (const auto& h : a.homes().snapshot()) out.push_back(to_json(h));
  return out;
}

// The home's shares with their grants and statistics.
Json shares_view(App& a, const std::vector<node::PairedDevice>& paired) {
  Json out = Json::array();
  for (const auto& share : a.node().list_shares()) {
    // The control settings never leave the home this way: only their keys do.
    Json j = node::to_json(share);
    j.erase("ctl_cfg");
    Json grants = Json::object();
    for (const auto& d : paired) {
      if (const auto g = d.grants.find(share.id); g != d.grants.end() && !g->second.empty()) grants[d.id] = g->second;
    }
    j["grants"] = std::move(grants);
    if (share.is_folder()) {
      if (const auto stats = a.node().share_stats(share); stats.known) {
        j["items"] = stats.items;
        j["bytes"] = stats.bytes;
      }
    }
    if (!share.ctl_cfg.empty()) {
      Json set = Json::object();
      for (const auto& [key, value] : share.ctl_cfg) set[key] = true;
      j["ctl_set"] = std::move(set);
    }
    out.push_back(std::move(j));
  }
  return out;
}

// The transfer queue, newest first.
Json transfer_snapshot(App& a) {
  Json out = Json::array();
  for (const auto& t : a.transfers().snapshot()) out.push_back(transfer_json(t));
  return out;
}

// "devices", encoded again only when what it shows changed.
std::shared_ptr<const std::string> devices_text(App& a, const std::vector<node::PairedDevice>& paired,
                                                std::uint64_t revision, bool running) {
  DeviceViews::Source from{revision, running, {}};
  if (running) {
    const node::ShareClient client = a.node().share_client();
    from.paths.reserve(paired.size());
    for (const auto& d : paired) from.paths.push_back(client.conn_info(d.id));
  }
  if (auto kept = a.device_views().find(from)) return kept;
  Json devices = Json::array();
  for (std::size_t i = 0; i < paired.size(); ++i) {
    devices.push_back(dev_view(paired[i], running ? from.paths[i] : node::ConnPath{}, running));
  }
  auto text = std::make_shared<const std::string>(util::dump_compact(devices));
  a.device_views().keep(std::move(from), text);
  return text;
}

}  // namespace

std::int64_t pair_secs(double seconds_left) { return static_cast<std::int64_t>(std::trunc(seconds_left)) + 1; }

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
  auto log = a.logs_json();
  const PairingView pairing = pairing_view(a);
  const bool running = a.node().running();
  const node::PairedStore::Listing listing = a.node().paired_listing();
  const std::vector<node::PairedDevice>& paired = *listing.devices;
  const std::vector<Notice> notices = a.notices();
  const std::optional<PendingLink> pending = a.pending();
  const ChatThreads chat = build_threads(a.chat().snapshot(), [&a](const std::string& id) { return a.peer_name(id); });

  State st;
  auto& m = st.keys;
  m["addrs"] = running ? texts_or_null(a.node().share_addrs()) : Json(nullptr);
  m["advertising"] = a.node().advertising();
  m["androidUrl"] = kAndroidUrl;
  m["dataDir"] = a.data_dir().string();
  m["deviceName"] = s.device_name;
  m["devices"] = nullptr;
  st.encoded["devices"] = devices_text(a, paired, listing.revision, running);
  m["direct"] = a.node().direct_stats();
  m["downloadDir"] = download_dir(s);
  m["firewall"] = a.fw().view(s);
  m["homes"] = home_snapshot(a);
  Json hosts = Json::array();
  for (const auto& h : s.hosts) hosts.push_back(settings::to_json(h));
  m["hosts"] = std::move(hosts);
  m["lang"] = s.lang;
  Json langs = Json::array();
  for (const auto& l : i18n::Languages) langs.push_back(Json{{"code", l.code}, {"name", l.name}});
  m["langs"] = std::move(langs);
  m["log"] = nullptr;
  st.encoded["log"] = std::move(log);
  m["maxFileMB"] = max_file_mb(s);
  m["maxFileOpts"] = settings::kMaxFileOptions;
  Json threads = Json::array();
  for (const auto& t : chat.threads) threads.push_back(to_json(t));
  m["messages"] = std::move(threads);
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
  m["recvCount"] = a.received().recent_count(s.recv_dir);
  m["recvDir"] = s.recv_dir;
  m["relays"] = s.relays;
  m["relaysEnv"] = relays_from_env(a.wan().switches().relays);
  m["role"] = s.role;
  m["running"] = running;
  m["selected"] = s.selected;
  m["setupDone"] = s.setup_done;
  m["shares"] = shares_view(a, paired);
  m["sort"] = s.sort;
  m["theme"] = s.theme;
  m["transfers"] = transfer_snapshot(a);
  m["update"] = a.updater().view(s);
  m["version"] = kVersion;
  m["view"] = s.view;
  return st;
}

namespace {

// The encoded text standing for `key`, or null.
const std::string* encoded_text(const State& s, const std::string& key) {
  const auto e = s.encoded.find(key);
  return e == s.encoded.end() || !e->second ? nullptr : e->second.get();
}

}  // namespace

std::string to_text(const State& s) {
  std::size_t size = 16384;
  for (const auto& [k, text] : s.encoded) size += text ? text->size() : 0;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [k, v] : s.keys) {
    if (out.size() > 1) out += ',';
    out += util::dump_compact(Json(k));
    out += ':';
    if (const std::string* text = encoded_text(s, k)) {
      out += *text;
    } else {
      out += util::dump_compact(v);
    }
  }
  out += '}';
  return out;
}

Json to_json(const State& s) {
  Json j = Json::object();
  for (const auto& [k, v] : s.keys) {
    if (const std::string* text = encoded_text(s, k)) {
      auto value = util::parse_json(*text);
      j.emplace(k, value ? std::move(*value) : Json(nullptr));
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
