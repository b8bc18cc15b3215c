// The stable port mapping keeper of the server host.
#include "internal/node/reach/wan_portmap.hpp"

#include <algorithm>

#include "internal/node/reach/wan.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"

namespace kb::node {

std::vector<int> candidatePorts(int preferred, int listenPort) {
  std::vector<int> out;
  for (int p : {preferred, listenPort}) {
    if (p > 0 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

namespace {

// The saved external port; 0 when the file is missing or does not parse.
int preferredPort(const std::filesystem::path& dataDir) {
  auto text = util::read_file(dataDir / kPortmapFile);
  if (!text) return 0;
  auto j = util::parse_json(*text);
  if (!j || !j->is_object()) return 0;
  auto it = j->find("externalPort");
  if (it == j->end() || !it->is_number_integer()) return 0;
  return it->get<int>();
}

std::vector<p2p::Multiaddr> stableFrom(const StableMapping& m) {
  std::vector<p2p::Multiaddr> out;
  const auto port = std::to_string(m.externalPort);
  for (const auto& text : {"/ip4/" + m.externalIP + "/tcp/" + port, "/ip4/" + m.externalIP + "/udp/" + port + "/quic-v1"}) {
    if (auto a = p2p::Multiaddr::parse(text)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

void WanState::keepStableMapping(std::filesystem::path dataDir, int listenPort, std::shared_ptr<StableMapper> mapper) {
  if (!cfg_.isHost || !mapper || listenPort <= 0 || dataDir.empty()) return;
  spawn([dataDir = std::move(dataDir), listenPort, mapper = std::move(mapper)](std::shared_ptr<WanState> self) {
    return self->mappingKeeper(dataDir, listenPort, mapper);
  });
}

Task<void> WanState::mappingKeeper(std::filesystem::path dataDir, int listenPort, std::shared_ptr<StableMapper> mapper) {
  const int preferred = preferredPort(dataDir);
  while (!done_.isSet()) {
    auto upnp = co_await mapper->upnpMapStable(listenPort, listenPort, preferred);
    Result<StableMapping> got = upnp;
    if (!got) {
      auto pmp = co_await mapper->natpmpMapStable(listenPort, preferred);
      got = std::move(pmp);
    }
    if (!got) {
      log("[WAN] stable UPnP/NAT-PMP mapping: %v", upnp.error());
      if (!co_await sleepCtx(kMapRetry)) co_return;
      continue;
    }
    auto next = stableFrom(*got);
    const auto before = stableAddrsSnapshot();
    const bool changed = next.size() != before.size() ||
                         (!next.empty() && next.front().to_string() != before.front().to_string());
    setStableAddrs(next);
    if (changed) {
      log("[WAN] stable UPnP mapping: external %s:%d (tcp+udp) -> local port %d", got->externalIP, got->externalPort,
          listenPort);
      util::Json rec = util::Json::object();
      rec["externalPort"] = got->externalPort;
      rec["externalIP"] = got->externalIP;
      (void)util::write_file(dataDir / kPortmapFile, util::dump_compact(rec), 0600);
      markAddrChanged();
    }
    if (!co_await sleepCtx(kMapRenew)) co_return;
  }
}

}  // namespace kb::node
