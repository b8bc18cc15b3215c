#include "app/homes/home_net.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/p2p/stream.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {
namespace {

constexpr std::string_view kUnreachablePhrases[] = {
    "connection refused", "no route to host", "i/o timeout",
    "no such host",       "connection reset", "EOF",
    "host is down",       "unreachable",      "network is unreachable",
};

constexpr auto kSigFresh = std::chrono::seconds(5);

// Whether a system or library code means the device did not answer.
bool unreachable_code(std::error_code ec) {
  if (!ec) return false;
  for (std::errc e : {std::errc::connection_refused, std::errc::host_unreachable, std::errc::network_unreachable,
                      std::errc::connection_reset, std::errc::timed_out}) {
    if (ec == e) return true;
  }
  if (ec == std::error_code(EHOSTDOWN, std::system_category())) return true;
  // Library codes, compared as the standard codes they become in an Error.
  const boost::system::error_code library[] = {
      asio::error::host_not_found,
      asio::error::eof,
      asio::ssl::error::stream_truncated,
      boost::beast::error::timeout,
      boost::beast::http::error::end_of_stream,
      boost::beast::http::error::partial_message,
  };
  for (const auto& b : library) {
    if (ec == std::error_code(b)) return true;
  }
  return false;
}

std::string json_text(const util::Json& j, std::string_view key) {
  for (const auto& [k, v] : j.items()) {
    if (util::ascii_lower(k) == key && v.is_string()) return v.get<std::string>();
  }
  return {};
}

}  // namespace

util::Json to_json(const HomeNetFile& f) {
  util::Json j = util::Json::object();
  j["net"] = lan::net_sig_json(f.net);
  if (!f.devices.empty()) {
    util::Json devices = util::Json::object();
    for (const auto& [id, d] : f.devices) {
      util::Json dj = util::Json::object();
      if (!d.mac.empty()) dj["mac"] = d.mac;
      if (!d.ip.empty()) dj["ip"] = d.ip;
      devices[id] = std::move(dj);
    }
    j["devices"] = std::move(devices);
  }
  return j;
}

HomeNetFile parse_home_net(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) return {};
  HomeNetFile f;
  for (const auto& [key, value] : parsed->items()) {
    const std::string k = util::ascii_lower(key);
    if (k == "net" && !value.is_null()) {
      auto sig = lan::parse_net_sig(util::dump_compact(value));
      if (!sig) return {};
      f.net = std::move(*sig);
    } else if (k == "devices" && !value.is_null()) {
      if (!value.is_object()) return {};
      for (const auto& [id, d] : value.items()) {
        if (!d.is_object()) return {};
        f.devices[id] = DevNet{json_text(d, "mac"), json_text(d, "ip")};
      }
    }
  }
  return f;
}

bool ctl_unreachable(const Error* err) {
  if (!err) return false;
  if (err->is(p2p::ErrTimeout) || err->is(p2p::ErrEof)) return true;
  for (const Error* e = err; e; e = e->cause()) {
    if (unreachable_code(e->code())) return true;
  }
  return false;
}

bool unreachable_text(std::string_view text) {
  for (std::string_view p : kUnreachablePhrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view away_type(std::string_view kind) {
  if (kind == "mhi") return "thermostat";
  if (kind == "shelly" || kind == "tasmota" || kind == "ha") return "switch";
  if (kind == "hue") return "light";
  if (kind == "camera") return "camera";
  return {};
}

std::string mac_of(const std::map<std::string, std::string>& arp, std::string_view ip) {
  auto it = arp.find(std::string(ip));
  return it == arp.end() ? std::string() : it->second;
}

HomeNet::Sources HomeNet::system(std::function<std::vector<node::Share>()> shares) {
  return Sources{
      .current = [] { return lan::current_net(); },
      .arp = [] { return lan::arp_table(); },
      .shares = std::move(shares),
      .now = [] { return Clock::now(); },
  };
}

HomeNet::HomeNet(std::filesystem::path data_dir, Sources src)
    : path_(data_dir / "home_net.json"), src_(std::move(src)) {}

lan::NetSig HomeNet::current() {
  {
    std::lock_guard lock(mu_);
    if (have_cur_ && src_.now() - cur_at_ <= kSigFresh) return cur_;
  }
  return refresh();
}

lan::NetSig HomeNet::refresh() {
  lan::NetSig sig = src_.current();
  std::lock_guard lock(mu_);
  cur_ = sig;
  cur_at_ = src_.now();
  have_cur_ = true;
  return sig;
}

void HomeNet::learn(const node::Share* share) {
  const lan::NetSig cur = current();
  std::lock_guard lock(mu_);
  load_locked();
  bool changed = false;
  const bool adopt = !cur.nets.empty() && (f_.net.nets.empty() || lan::net_relation(f_.net, cur) != "same" ||
                                           (f_.net.gwmac.empty() && !cur.gwmac.empty()));
  std::optional<DevNet> entry;
  if (share && !share->addr.empty()) {
    const auto it = f_.devices.find(share->id);
    const DevNet stored = it == f_.devices.end() ? DevNet{} : it->second;
    const DevNet seen{mac_of(src_.arp(), share->addr), share->addr};
    // Another device where a known one should be (a stranger's, on some other network
    // with the same address plan): nothing here is the home network's.
    if (!stored.mac.empty() && !seen.mac.empty() && seen.mac != stored.mac) return;
    if ((stored.ip != share->addr || stored.mac.empty()) && seen != stored) entry = seen;
  }
  if (adopt) {
    f_.net = cur;
    changed = true;
  }
  if (entry) {
    f_.devices[share->id] = *entry;
    changed = true;
  }
  if (changed) save_locked();
}

bool HomeNet::other_network() {
  const lan::NetSig cur = current();
  lan::NetSig home;
  bool reached = false;
  {
    std::lock_guard lock(mu_);
    load_locked();
    home = f_.net;
    for (const auto& [id, ok] : reach_) reached = reached || ok;
  }
  const std::string rel = lan::net_relation(home, cur);
  if (rel == "other") return true;
  if (rel == "same" || reached) return false;
  bool any_device = false;
  for (const node::Share& s : src_.shares()) {
    if (!s.is_device()) continue;
    any_device = true;
    if (lan::in_nets(s.addr, cur.nets)) return false;
  }
  return any_device;
}

void HomeNet::note(const Error* err, const node::Share& share, std::string_view state_err) {
  const bool unreachable = ctl_unreachable(err) || (!state_err.empty() && unreachable_text(state_err));
  {
    std::lock_guard lock(mu_);
    load_locked();
    reach_[share.id] = !unreachable;
  }
  if (!unreachable) learn(&share);
}

HomeNetFile HomeNet::file() {
  std::lock_guard lock(mu_);
  load_locked();
  return f_;
}

void HomeNet::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  reach_.clear();
  if (auto text = util::read_file(path_)) f_ = parse_home_net(*text);
}

void HomeNet::save_locked() {
  // A failed save is not reported: the state in memory stays, and the next change tries again.
  (void)util::write_file_atomic(path_, util::dump_indent(to_json(f_), 1), 0600);
}

}  // namespace kb::app
