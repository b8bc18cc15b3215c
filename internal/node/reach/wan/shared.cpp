// The switches of this start and the node's shared reachability lists.
#include "internal/node/reach/wan/shared.hpp"

#include <cstdlib>

#include "internal/node/reach/dial.hpp"
#include "internal/node/reach/wan/relays.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

namespace {

bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && (std::string_view(v) == "1" || std::string_view(v) == "true");
}

}  // namespace

WanSwitches WanSwitches::from_env() {
  WanSwitches s;
  s.no_hole_punch = env_switch("FERNHOLD_NO_HOLEPUNCH");
  s.relay_only = env_switch("FERNHOLD_RELAY_ONLY");
  s.force_private = env_switch("FERNHOLD_FORCE_PRIVATE");
  s.debug = env_switch("FERNHOLD_WAN_DEBUG");
  if (const char* v = std::getenv("FERNHOLD_RELAYS")) s.relays = v;
  return s;
}

std::string WanSwitches::relay_list_text(std::string_view setting) const {
  const auto trimmed = relays ? util::trim_space(*relays) : std::string_view();
  return std::string(trimmed.empty() ? setting : trimmed);
}

WanSwitches WanShared::switches() const {
  std::lock_guard lk(mu_);
  return switches_;
}

void WanShared::set_switches(WanSwitches switches) {
  std::lock_guard lk(mu_);
  switches_ = std::move(switches);
}

Result<void> WanShared::set_relays(std::string_view text) {
  auto list = parse_addr_info_list(text);
  if (!list) return fail(list.error());
  std::lock_guard lk(mu_);
  relays_ = std::move(*list);
  return {};
}

std::vector<PeerAddrInfo> WanShared::relays() const {
  std::lock_guard lk(mu_);
  return relays_;
}

std::vector<p2p::Multiaddr> WanShared::stable_addrs() const {
  std::lock_guard lk(mu_);
  return stable_;
}

void WanShared::set_stable_addrs(std::vector<p2p::Multiaddr> addrs) {
  std::lock_guard lk(mu_);
  stable_ = std::move(addrs);
}

std::vector<p2p::Multiaddr> WanShared::filter_stray_mappings(std::vector<p2p::Multiaddr> addrs) const {
  const auto stable = stable_addrs();
  if (stable.empty()) return addrs;
  const auto ip = stable.front().value_for(p2p::ma::IP4);
  const auto port = stable.front().value_for(p2p::ma::TCP);
  std::erase_if(addrs, [&](const p2p::Multiaddr& a) {
    if (!ip || a.value_for(p2p::ma::IP4) != ip || is_circuit(a)) return false;
    auto own = a.value_for(p2p::ma::TCP);
    if (!own) own = a.value_for(p2p::ma::UDP);
    return own != port;
  });
  return addrs;
}

DirectCounters WanShared::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

void WanShared::count_episode() {
  std::lock_guard lk(mu_);
  ++counters_.relayed_episodes;
}

void WanShared::count_upgrade() {
  std::lock_guard lk(mu_);
  ++counters_.direct_upgrades;
}

}  // namespace kb::node
