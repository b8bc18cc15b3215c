// The stable port mapping keeper of the server host.
#include "internal/node/reach/wan/mapping.hpp"

#include <algorithm>

#include "internal/node/reach/wan/state.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

std::vector<int> candidate_ports(int preferred, int listen_port) {
  std::vector<int> out;
  for (int p : {preferred, listen_port}) {
    if (p > 0 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

namespace {

// The saved external port; 0 when the file is missing or does not parse.
int preferred_port(const std::filesystem::path& data_dir) {
  auto text = util::read_file(data_dir / kPortmapFile);
  if (!text) return 0;
  auto j = util::parse_json(*text);
  if (!j || !j->is_object()) return 0;
  auto it = j->find("externalPort");
  if (it == j->end() || !it->is_number_integer()) return 0;
  return it->get<int>();
}

std::vector<p2p::Multiaddr> stable_from(const StableMapping& m) {
  std::vector<p2p::Multiaddr> out;
  const auto port = std::to_string(m.external_port);
  for (const auto& text :
       {"/ip4/" + m.external_ip + "/tcp/" + port, "/ip4/" + m.external_ip + "/udp/" + port + "/quic-v1"}) {
    if (auto a = p2p::Multiaddr::parse(text)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

void WanState::keep_stable_mapping(std::filesystem::path data_dir, int listen_port,
                                   std::shared_ptr<StableMapper> mapper) {
  if (!cfg_.is_host || !mapper || listen_port <= 0 || data_dir.empty()) return;
  spawn([data_dir = std::move(data_dir), listen_port, mapper = std::move(mapper)](std::shared_ptr<WanState> self) {
    return self->mapping_keeper(data_dir, listen_port, mapper);
  });
}

Task<void> WanState::mapping_keeper(std::filesystem::path data_dir, int listen_port,
                                    std::shared_ptr<StableMapper> mapper) {
  const int preferred = preferred_port(data_dir);
  while (!done_.is_set()) {
    auto upnp = co_await mapper->upnp_map_stable(listen_port, listen_port, preferred);
    Result<StableMapping> got = upnp;
    if (!got) {
      auto pmp = co_await mapper->natpmp_map_stable(listen_port, preferred);
      got = std::move(pmp);
    }
    if (!got) {
      log("[WAN] stable UPnP/NAT-PMP mapping: %v", upnp.error());
      if (!co_await sleep_ctx(kMapRetry)) co_return;
      continue;
    }
    auto next = stable_from(*got);
    const auto before = cfg_.shared->stable_addrs();
    const bool changed =
        next.size() != before.size() || (!next.empty() && next.front().to_string() != before.front().to_string());
    cfg_.shared->set_stable_addrs(next);
    if (changed) {
      log("[WAN] stable UPnP mapping: external %s:%d (tcp+udp) -> local port %d", got->external_ip, got->external_port,
          listen_port);
      util::Json rec = util::Json::object();
      rec["externalPort"] = got->external_port;
      rec["externalIP"] = got->external_ip;
      // Through a temporary file, so that a full disk keeps the last record whole.
      (void)util::write_file_atomic(data_dir / kPortmapFile, util::dump_compact(rec), 0600);
      mark_addr_changed();
    }
    if (!co_await sleep_ctx(kMapRenew)) co_return;
  }
}

}  // namespace kb::node
