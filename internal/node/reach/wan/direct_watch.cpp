// The direct-path watch of both hosts: it tells and counts the relayed episodes and the
// upgrades to a direct connection.
#include "internal/node/reach/wan/direct_watch.hpp"

#include <algorithm>

#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/wire/text.hpp"

namespace kb::node {

void WanState::watch_direct_connections() {
  spawn([](std::shared_ptr<WanState> self) { return self->direct_watch(); });
}

std::vector<std::pair<std::string, bool>> direct_path_check(std::map<std::string, bool>& table,
                                                            const std::vector<std::pair<std::string, bool>>& peers) {
  std::vector<std::pair<std::string, bool>> changes;
  std::map<std::string, bool> next;
  for (const auto& [id, direct] : peers) {
    const auto was = table.find(id);
    if (!direct && (was == table.end() || was->second)) changes.emplace_back(id, false);
    if (direct && was != table.end() && !was->second) changes.emplace_back(id, true);
    next[id] = direct;
  }
  table = std::move(next);
  return changes;
}

std::string success_rate(std::int64_t upgrades, std::int64_t episodes) {
  if (episodes == 0) return "";
  return util::sprintf("%d%%", upgrades * 100 / episodes);
}

Task<void> WanState::direct_watch() {
  std::map<std::string, bool> table;  // peer -> direct at the last check
  while (co_await sleep_ctx(kWatchPeriod)) {
    auto h = host();
    std::vector<std::pair<std::string, bool>> peers;
    std::map<std::string, p2p::PeerId> ids;
    for (const auto& c : h->connections()) {
      const std::string id = c.peer.to_base58();
      auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.first == id; });
      if (it == peers.end()) {
        peers.emplace_back(id, false);
        ids.emplace(id, c.peer);
        it = std::prev(peers.end());
      }
      if (!is_circuit(c.remote_addr)) it->second = true;
    }
    for (const auto& [id, upgraded] : direct_path_check(table, peers)) {
      if (!upgraded) {
        cfg_.shared->count_episode();
        log("[WAN] peer %s connected via RELAY only; waiting for direct upgrade (DCUtR)", short_id(id));
      } else {
        cfg_.shared->count_upgrade();
        log("[WAN] direct upgrade: relayed connection to %s is now DIRECT (%s)", short_id(id),
            conn_kinds(h->connections(ids.at(id))));
      }
    }
  }
}

}  // namespace kb::node
