#include "internal/node/pairing/advert.hpp"

#include <algorithm>

#include "internal/node/wire/text.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {
namespace {

using p2p::mdns::Interface;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool is_virtual(std::string_view name) {
  const std::string n = lower(name);
  return n.find("vethernet") != std::string::npos || n.find("virtualbox") != std::string::npos ||
         n.find("vmware") != std::string::npos || n.starts_with("docker") || n.starts_with("br-");
}

bool is_private_v4(const asio::ip::address& a) {
  asio::ip::address_v4 v4;
  if (a.is_v4()) {
    v4 = a.to_v4();
  } else if (a.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  } else {
    return false;
  }
  const auto b = v4.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The first `n` characters (code points) of `s`.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += util::decode_rune(s.substr(at)).width;
  return std::string(s.substr(0, at));
}

}  // namespace

std::vector<Interface> pick_lan_ifaces(const std::vector<Interface>& all) {
  std::vector<Interface> out;
  for (const auto& i : all) {
    if (!i.up || !i.multicast || i.loopback || is_virtual(i.name)) continue;
    if (std::any_of(i.addrs.begin(), i.addrs.end(), is_private_v4)) out.push_back(i);
  }
  return out;
}

std::vector<Interface> lan_ifaces() {
  auto all = p2p::mdns::list_interfaces();
  return all ? pick_lan_ifaces(*all) : std::vector<Interface>{};
}

std::vector<Interface> advert_ifaces(const std::vector<Interface>& all) {
  auto lan = pick_lan_ifaces(all);
  if (!lan.empty()) return lan;
  for (const auto& i : all) {
    if (i.up && i.multicast) lan.push_back(i);
  }
  return lan;
}

p2p::mdns::ServiceInfo advert_info(std::string_view peer_id, std::string_view device_name, int port) {
  p2p::mdns::ServiceInfo info;
  info.instance = "Fernhold-" + std::string(peer_id.substr(peer_id.size() > 8 ? peer_id.size() - 8 : 0));
  info.service = std::string(kMdnsService);
  info.domain = std::string(kMdnsDomain);
  info.port = static_cast<std::uint16_t>(port);
  info.txt = {"v=1", "id=" + std::string(peer_id), "role=host",
              "name=" + first_chars(clean_device_name(device_name), kMdnsNameChars), "pair=1"};
  return info;
}

Advert::Advert(Executor ex, Hooks hooks) : ex_(std::move(ex)), hooks_(std::move(hooks)) {}

Advert::~Advert() { stop_advert(); }

void Advert::emit(const Event& e) const {
  if (hooks_.emit) hooks_.emit(e);
}

void Advert::start_advert(std::string_view peer_id, std::string_view device_name, int port) {
  if (!hooks_.running || !hooks_.running()) return;
  std::lock_guard lock(mu_);
  if (srv_) return;
  auto all = hooks_.interfaces ? hooks_.interfaces() : p2p::mdns::list_interfaces();
  auto ifaces = all ? advert_ifaces(*all) : std::vector<Interface>{};
  auto r =
      p2p::mdns::Responder::start(ex_, advert_info(peer_id, device_name, port), std::move(ifaces), hooks_.responder);
  if (!r) {
    emit(ev::MdnsFailed{r.error()});
    return;
  }
  srv_ = std::move(*r);
  emit(ev::MdnsAdvertising{std::string(kMdnsService), port});
}

void Advert::stop_advert() {
  std::shared_ptr<p2p::mdns::Responder> running;
  {
    std::lock_guard lock(mu_);
    running = std::move(srv_);
    srv_.reset();
  }
  if (!running) return;
  running->shutdown();  // the goodbye and the close run on the responder's own strand
  emit(ev::MdnsStopped{});
}

bool Advert::advertising() const {
  std::lock_guard lock(mu_);
  return srv_ != nullptr;
}

}  // namespace kb::node
