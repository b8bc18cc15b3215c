#include "internal/p2p/host/admission.hpp"

#include <algorithm>
#include <map>

#include "internal/p2p/ip_addr.hpp"

namespace kb::p2p {

AdmissionConfig hardened_admission() {
  return AdmissionConfig{
      .handshake_timeout = kHandshakeTimeout,
      .half_open_per_source = kHalfOpenPerSource,
      .half_open_total = kHalfOpenTotal,
      .inbound_per_source = kInboundPerSource,
  };
}

std::optional<std::string> source_of(const Multiaddr& remote) {
  const auto& parts = remote.components();
  if (parts.empty() || remote.has(ma::P2P_CIRCUIT)) return std::nullopt;
  auto ip = ip_of(parts.front());
  if (!ip) return std::nullopt;
  if (ip->is_v6() && !ip->to_v6().is_v4_mapped()) {
    auto bytes = ip->to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  if (ip->is_v6()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6()).to_string();
  return ip->to_string();
}

HalfOpenSet::HalfOpenSet(size_t per_source, size_t total) : per_source_(per_source), total_(total) {}

size_t HalfOpenSet::count(const std::string& source) const {
  return static_cast<size_t>(std::ranges::count(entries_, source, &Entry::source));
}

void HalfOpenSet::evict_oldest_of(const std::string& source, std::vector<uint64_t>& out) {
  auto it = std::ranges::find(entries_, source, &Entry::source);
  if (it == entries_.end()) return;
  out.push_back(it->id);
  entries_.erase(it);
}

HalfOpenSet::Added HalfOpenSet::add(const std::string& source) {
  Added out;
  out.id = next_id_++;
  entries_.push_back({out.id, source});
  while (count(source) > per_source_) evict_oldest_of(source, out.evicted);
  while (entries_.size() > total_) {
    // The source with the most; among equals the one whose oldest is oldest.
    std::map<std::string, size_t> counts;
    for (const auto& e : entries_) ++counts[e.source];
    const std::string* worst = nullptr;
    size_t most = 0;
    for (const auto& e : entries_) {
      if (counts[e.source] > most) {
        most = counts[e.source];
        worst = &e.source;
      }
    }
    const std::string victim = *worst;
    evict_oldest_of(victim, out.evicted);
  }
  return out;
}

void HalfOpenSet::remove(uint64_t id) {
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

}  // namespace kb::p2p
