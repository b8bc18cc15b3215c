// The relay list, the rendezvous key and addresses by relay.
#include "internal/node/reach/wan/relays.hpp"

#include <algorithm>

#include "internal/util/text/format.hpp"

namespace kb::node {

namespace {

bool is_field_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }

}  // namespace

Result<std::vector<PeerAddrInfo>> parse_addr_info_list(std::string_view text) {
  std::vector<p2p::Multiaddr> addrs;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_field_separator(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_field_separator(text[j])) ++j;
    if (j > i) {
      const auto field = text.substr(i, j - i);
      auto a = p2p::Multiaddr::parse(field);
      if (!a) return fail(util::errorf("invalid multiaddress %q: %w", field, a.error()));
      addrs.push_back(std::move(*a));
    }
    i = j;
  }
  std::vector<PeerAddrInfo> out;
  for (const auto& a : addrs) {
    auto [transport, idBytes] = a.split_peer();
    Result<p2p::PeerId> id = fail("no peer id");
    if (idBytes) id = p2p::PeerId::from_bytes(*idBytes);
    if (!id) {
      return fail(util::errorf("relay address must end with /p2p/RELAY_ID: %w", Error("invalid p2p multiaddr")));
    }
    auto it = std::find_if(out.begin(), out.end(), [&](const PeerAddrInfo& r) { return r.id == *id; });
    if (it == out.end()) {
      out.push_back(PeerAddrInfo{*id, {}});
      it = std::prev(out.end());
    }
    if (!transport.empty()) it->addrs.push_back(std::move(transport));
  }
  return out;
}

p2p::Cid rendezvous_cid(const p2p::PeerId& peer) {
  const std::string key = "fernhold/host/v1/" + peer.to_base58();
  return p2p::Cid{p2p::kCodecRaw,
                  p2p::Multihash::sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})};
}

std::map<std::string, std::vector<p2p::Multiaddr>> group_by_relay(const std::vector<p2p::Multiaddr>& addrs) {
  std::map<std::string, std::vector<p2p::Multiaddr>> out;
  for (const auto& a : addrs) {
    std::string text = a.to_string();
    if (auto cut = text.find("/p2p-circuit"); cut != std::string::npos) text.resize(cut);
    const auto at = text.rfind("/p2p/");
    if (at == std::string::npos) continue;
    out[text.substr(at + 5)].push_back(a);
  }
  return out;
}

}  // namespace kb::node
