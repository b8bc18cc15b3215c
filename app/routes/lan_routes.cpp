#include "app/routes/lan_routes.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "internal/lan/homenet.hpp"
#include "internal/lan/scan.hpp"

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
    a.logev("info", "ev.lanscan", {{"n", std::to_string(n)}}, "[LAN] scan found %d device(s) in %.1f s, subnets: %s",
            n, took, joined_subnets());
    co_return Reply(util::Json{{"devices", std::move(rows)}});
  };
}

}  // namespace kb::app
