#include "app/routes/sources.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "app/version.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {

using util::Json;

std::vector<node::PairedDevice> paired_devices(App& a) { return a.node().list_paired(); }

node::ConnPath conn_info(App& a, const std::string& peer) { return node::ShareClient(a.node()).conn_info(peer); }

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

bool advertising(App& a) { return a.node().advertising(); }

Json direct_stats(App& a) { return a.node().direct_stats(); }

Json fw_view(App& a, const settings::Settings& s) { return a.fw().view(s); }

Json upd_view(App& a, const settings::Settings& s) { return a.updater().view(s); }

Json home_snapshot(App& a) {
  if (a.st().get().role == "remote") a.homes().refresh(false);
  Json out = Json::array();
  for (const auto& h : a.homes().snapshot()) out.push_back(to_json(h));
  return out;
}

Json shares_view(App& a) {
  const auto paired = a.node().list_paired();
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

Json transfer_snapshot(App& a) {
  Json out = Json::array();
  for (const auto& t : a.transfers().snapshot()) out.push_back(transfer_json(t));
  return out;
}

ChatView chat_threads(App& a) {
  const auto built = build_threads(a.chat().snapshot(), [&a](const std::string& id) { return a.peer_name(id); });
  ChatView v;
  for (const auto& t : built.threads) v.threads.push_back(to_json(t));
  v.unread = built.unread;
  return v;
}

std::int64_t recv_count(App& a) { return a.received().recent_count(a.st().get().recv_dir); }

std::string download_dir(const settings::Settings& s) {
  if (!s.download_dir.empty()) return s.download_dir;
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  const auto downloads = home / "Downloads";
  std::error_code ec;
  if (!std::filesystem::is_directory(downloads / "Kitebarrow", ec) &&
      std::filesystem::is_directory(downloads / "Fernhold", ec)) {
    return (downloads / "Fernhold").string();
  }
  return (downloads / "Kitebarrow").string();
}

Result<void> check_relay_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find_first_of(" \t\r\n,", i);
    const std::string_view field = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    if (field.empty()) continue;
    auto ma = p2p::Multiaddr::parse(field);
    if (!ma) return fail(util::sprintf("invalid multiaddress %q: %v", field, ma.error()));
    const auto split = ma->split_peer();
    if (!split.second || !p2p::PeerId::from_bytes(*split.second)) {
      return fail("relay address must end with /p2p/RELAY_ID: invalid p2p multiaddr");
    }
  }
  return {};
}

}  // namespace kb::app
