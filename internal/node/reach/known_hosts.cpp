#include "internal/node/reach/known_hosts.hpp"

#include <algorithm>
#include <system_error>

#include "internal/node/errors.hpp"
#include "internal/node/reach/dial.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

namespace {

using RelayMap = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Relays {
  std::mutex mu;
  RelayMap m;
};
Relays& peer_hint_relays() {
  static Relays r;
  return r;
}
Relays& known_host_relays() {
  static Relays r;
  return r;
}

std::vector<std::string> copy_of(Relays& r, const std::string& peer) {
  std::lock_guard lk(r.mu);
  const auto it = r.m.find(peer);
  return it == r.m.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> texts(const util::Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

void move_aside(const std::filesystem::path& path) {
  auto bad = path;
  bad += ".bad";
  if (!util::rename_noreplace(path, bad)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // an older ".bad" keeps the first damaged copy
  }
}

}  // namespace

std::mutex& known_hosts_mu() {
  static std::mutex mu;
  return mu;
}

std::optional<std::map<std::string, KnownHost>> decode_known(std::string_view text) {
  auto json = util::parse_json(text);
  if (!json || !json->is_array()) return std::nullopt;
  std::map<std::string, KnownHost> out;
  for (const auto& row : *json) {
    if (!row.is_object()) continue;  // a null row is skipped
    KnownHost h;
    if (auto it = row.find("id"); it != row.end() && it->is_string()) h.id = it->get<std::string>();
    if (auto it = row.find("addrs"); it != row.end()) h.addrs = texts(*it);
    if (auto it = row.find("relays"); it != row.end()) h.relays = texts(*it);
    if (auto it = row.find("updated"); it != row.end() && it->is_number_integer()) h.updated = it->get<std::int64_t>();
    out[h.id] = std::move(h);
  }
  return out;
}

std::map<std::string, KnownHost> load_known(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kKnownHostsFile;
  auto text = util::read_file(path);
  if (!text) return {};
  auto rows = decode_known(*text);
  if (!rows) {
    move_aside(path);
    return {};
  }
  return std::move(*rows);
}

std::string encode_known(std::vector<KnownHost> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const KnownHost& a, const KnownHost& b) { return a.updated > b.updated; });
  if (rows.size() > kKnownHostsMax) rows.resize(kKnownHostsMax);
  util::Json arr = util::Json::array();
  for (const auto& r : rows) {
    util::Json o = util::Json::object();
    o["id"] = r.id;
    o["addrs"] = r.addrs.empty() ? util::Json(nullptr) : util::Json(r.addrs);
    if (!r.relays.empty()) o["relays"] = r.relays;
    o["updated"] = r.updated;
    arr.push_back(std::move(o));
  }
  return util::dump_indent(arr, 2);
}

void note_hint_relays(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& addrs) {
  std::vector<std::string> ids;
  for (const auto& a : addrs) {
    if (auto id = relay_id_of_circuit(a); !id.empty()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return;
  auto& r = peer_hint_relays();
  std::lock_guard lk(r.mu);
  auto& list = r.m[peer.to_base58()];
  for (auto& id : ids) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(std::move(id));
  }
}

std::vector<std::string> hint_relays(const p2p::PeerId& peer) { return copy_of(peer_hint_relays(), peer.to_base58()); }

std::vector<std::string> known_relays_of(const p2p::PeerId& peer) {
  return copy_of(known_host_relays(), peer.to_base58());
}

void set_known_relays(const std::string& peer, std::vector<std::string> relays) {
  auto& r = known_host_relays();
  std::lock_guard lk(r.mu);
  r.m[peer] = std::move(relays);
}

bool via_own_relay(const p2p::PeerId& peer, const p2p::Multiaddr& remote,
                   const std::vector<std::string>& static_relays) {
  if (!is_circuit(remote)) return false;
  const auto& parts = remote.components();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].code != p2p::ma::P2P_CIRCUIT || parts[i - 1].code != p2p::ma::P2P) continue;
    auto id = parts[i - 1].value_text();
    if (!id) return false;
    auto in = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), *id) != list.end();
    };
    if (in(static_relays) || in(hint_relays(peer)) || in(known_relays_of(peer))) return true;
  }
  return false;
}

Error too_large_for_relay(std::int64_t bytes) {
  return util::errorf(
      "%w: file too large for a public relay connection (%d bytes, limit about %d KiB): needs a direct connection or "
      "your own relay",
      ErrRelayLimited, bytes, kRelayLimitBytes / 1024);
}

Result<void> check_relay_limit(const p2p::ConnectionInfo& conn, std::int64_t bytes,
                               const std::vector<std::string>& static_relays) {
  if (conn.limited && !via_own_relay(conn.peer, conn.remote_addr, static_relays) && bytes > kRelayLimitBytes) {
    return fail(too_large_for_relay(bytes));
  }
  return {};
}

}  // namespace kb::node
