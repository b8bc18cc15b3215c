// "/dnsaddr" resolution through DNS TXT records, and the default bootstrap list.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>

#include "internal/p2p/kad/kad.hpp"

namespace kb::p2p {

namespace {

constexpr size_t kMaxDnsaddrDepth = 4;
constexpr size_t kMaxResolvedAddrs = 64;

// True when the last components of `addr` are `suffix`.
bool ends_with(const Multiaddr& addr, const std::vector<MultiaddrComponent>& suffix) {
  const auto& parts = addr.components();
  if (suffix.size() > parts.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), parts.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

void resolve_into(const Multiaddr& addr, const TxtResolver& txt, size_t depth, std::vector<Multiaddr>& out) {
  if (out.size() >= kMaxResolvedAddrs) return;
  const auto& parts = addr.components();
  if (parts.empty() || parts[0].code != ma::DNSADDR) {
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    return;
  }
  if (depth >= kMaxDnsaddrDepth) return;
  auto domain = parts[0].value_text();
  if (!domain) return;
  std::vector<MultiaddrComponent> suffix(parts.begin() + 1, parts.end());
  auto records = txt("_dnsaddr." + *domain);
  if (!records) return;
  constexpr std::string_view kPrefix = "dnsaddr=";
  for (const auto& r : *records) {
    if (!r.starts_with(kPrefix)) continue;
    auto a = Multiaddr::parse(std::string_view(r).substr(kPrefix.size()));
    if (!a || !ends_with(*a, suffix)) continue;
    resolve_into(*a, txt, depth + 1, out);
  }
}

}  // namespace

std::vector<Multiaddr> resolve_dnsaddrs(const std::vector<Multiaddr>& addrs, const TxtResolver& txt) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) resolve_into(a, txt, 0, out);
  return out;
}

Result<std::vector<std::string>> system_txt_lookup(const std::string& name) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return fail("dns: resolver initialisation failed");
  std::vector<uint8_t> answer(8192);
  int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
  res_nclose(&state);
  if (len < 0) return fail("dns: no TXT records for " + name);
  ns_msg msg;
  if (ns_initparse(answer.data(), std::min(len, static_cast<int>(answer.size())), &msg) != 0) {
    return fail("dns: malformed answer for " + name);
  }
  std::vector<std::string> out;
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
    const uint8_t* p = ns_rr_rdata(rr);
    const uint8_t* end = p + ns_rr_rdlen(rr);
    std::string text;
    // TXT data is a sequence of length-prefixed strings; a record is their concatenation.
    while (p < end) {
      size_t n = *p++;
      if (n > static_cast<size_t>(end - p)) break;
      text.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::vector<PeerAddrs>> parse_peer_addrs(const std::vector<std::string>& texts) {
  std::vector<PeerAddrs> out;
  for (const auto& t : texts) {
    auto a = Multiaddr::parse(t);
    if (!a) return fail(Error::wrap("invalid multiaddress \"" + t + "\": " + a.error().message(), a.error()));
    auto [addr, id_bytes] = a->split_peer();
    if (!id_bytes) return fail("address without a trailing /p2p/ peer id: " + t);
    auto id = PeerId::from_bytes(*id_bytes);
    if (!id) return fail(Error::wrap("invalid peer id in " + t + ": " + id.error().message(), id.error()));
    auto it = std::find_if(out.begin(), out.end(), [&](const PeerAddrs& p) { return p.id == *id; });
    if (it == out.end()) it = out.insert(out.end(), PeerAddrs{*id, {}});
    // "/dnsaddr" records are matched against the peer id, so those keep it.
    Multiaddr keep = addr.has(ma::DNSADDR) ? *a : addr;
    if (!addr.empty() && std::find(it->addrs.begin(), it->addrs.end(), keep) == it->addrs.end())
      it->addrs.push_back(keep);
  }
  return out;
}

std::vector<PeerAddrs> default_bootstrap_peers() {
  static const std::vector<std::string> kList = {
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
      "/dnsaddr/va1.bootstrap.libp2p.io/p2p/12D3KooWKnDdG3iXw9eTFijk3EWSunZcFi54Zka4wmtqtt6rPxc8",
      "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
      "/ip4/104.131.131.82/udp/4001/quic-v1/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
  };
  auto peers = parse_peer_addrs(kList);
  return peers ? std::move(*peers) : std::vector<PeerAddrs>{};
}

}  // namespace kb::p2p
