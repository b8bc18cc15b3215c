#include "app/routes/devices/lan_routes.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "internal/lan/homenet.hpp"
#include "internal/lan/scan.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {
namespace {

constexpr auto kLanScanLimit = std::chrono::seconds(45);
constexpr auto kLanScanListen = std::chrono::seconds(4);

std::string joined_subnets() {
  std::string out;
  for (const auto& s : lan::local_subnets()) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

LanScan app_lan_scan(App& a) {
  return [&a](Clock::time_point deadline, Clock::duration listen) -> Task<std::vector<lan::Device>> {
    lan::ScanOptions opt = lan::default_scan_options();
    opt.workers = &a.workers();
    co_return co_await lan::scan(deadline, listen, {}, opt);
  };
}

util::Json lan_scan_rows(const std::vector<lan::Device>& found, const std::string& own_id,
                         const std::vector<std::string>& paired) {
  util::Json rows = util::Json::array();
  for (const auto& d : found) {
    if (d.peer_id == own_id) continue;
    util::Json row = lan::device_json(d);
    row["paired"] = !d.peer_id.empty() && std::find(paired.begin(), paired.end(), d.peer_id) != paired.end();
    rows.push_back(std::move(row));
  }
  return rows;
}

Handler lan_scan_route(App& a, LanScan scan) {
  if (!scan) scan = app_lan_scan(a);
  return [&a, scan](Request&, Response&) -> Task<Reply> {
    const auto start = Clock::now();
    const std::vector<lan::Device> found = co_await scan(start + kLanScanLimit, kLanScanListen);
    std::vector<std::string> paired;
    for (const auto& p : a.node().list_paired()) paired.push_back(p.id);
    util::Json rows = lan_scan_rows(found, a.node().peer_id().to_base58(), paired);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const auto n = static_cast<int>(rows.size());
    a.logev("info", "ev.lanscan", {{"n", std::to_string(n)}}, "[LAN] scan found %d device(s) in %.1f s, subnets: %s", n,
            took, joined_subnets());
    co_return Reply(util::Json{{"devices", std::move(rows)}});
  };
}

std::map<std::string, std::string> rescan_moves(const std::vector<node::Share>& shares,
                                                const std::map<std::string, DevNet>& recorded,
                                                const std::map<std::string, std::string>& arp) {
  std::map<std::string, std::string> moves;
  for (const auto& s : shares) {
    if (!s.is_device()) continue;
    const auto rec = recorded.find(s.id);
    if (rec == recorded.end() || rec->second.mac.empty()) continue;
    const std::string mac = util::ascii_lower(rec->second.mac);
    std::vector<std::string> at;
    for (const auto& [ip, m] : arp) {
      if (util::ascii_lower(m) == mac) at.push_back(ip);
    }
    // Where it is, or at more than one address (a copied MAC): nothing to follow.
    if (at.size() == 1 && at.front() != s.addr) moves[s.id] = at.front();
  }
  return moves;
}

Handler ctl_rescan_route(App& a, LanScan scan) {
  if (!scan) scan = app_lan_scan(a);
  return [&a, scan](Request&, Response&) -> Task<Reply> {
    HomeNet& hn = a.home_net();
    const lan::NetSig sig = hn.refresh();
    util::Json moved = util::Json::object();
    if (!hn.other_network() && !sig.empty()) {
      // The scan's traffic fills the kernel's ARP table; only that table moves shares.
      (void)co_await scan(Clock::now() + kLanScanLimit, kLanScanListen);
      auto read_arp = [&hn] { return hn.arp_table(); };
      const auto arp = co_await a.workers().run(read_arp);
      if (arp) {
        const std::vector<node::Share> shares = a.node().list_shares();
        for (const auto& [id, ip] : rescan_moves(shares, hn.file().devices, *arp)) {
          const auto s = std::find_if(shares.begin(), shares.end(), [&](const node::Share& x) { return x.id == id; });
          if (auto r = a.node().set_device_addr(id, ip); !r) {
            a.logev("warn", "", {}, "[LAN] device share %s could not move from %s to %s: %v", id, s->addr, ip,
                    r.error().message());
            continue;
          }
          moved[id] = ip;
          a.logev("info", "ev.devmoved", {{"id", id}, {"from", s->addr}, {"to", ip}},
                  "[LAN] device share %s moved from %s to %s", id, s->addr, ip);
          a.devp().close("own|" + id);
        }
      }
    }
    co_return Reply(util::Json{{"other", hn.other_network()}, {"moved", std::move(moved)}});
  };
}

RouteRows lan_routes(App& a) { return {{"/api/lan/scan", BodyUse::whole, lan_scan_route(a)}}; }

RouteRows home_net_routes(App& a) { return {{"/api/ctl/rescan", BodyUse::whole, ctl_rescan_route(a)}}; }

}  // namespace kb::app
