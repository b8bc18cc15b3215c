// The mDNS advertisement of a home while pairing is open: the instance "Fernhold-" plus
// the last 8 characters of the peer id, service "_fernhold._udp" in "local.", with the
// TXT records "v=1", "id=…", "role=host", "name=…" and "pair=1", on the interfaces of the
// local network.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/events.hpp"
#include "internal/p2p/mdns/mdns.hpp"

namespace kb::node {

inline constexpr std::string_view kMdnsService = "_fernhold._udp";
inline constexpr std::string_view kMdnsDomain = "local.";
inline constexpr std::size_t kMdnsNameChars = 40;

// The interfaces of the local network, in the system's order: up, multicast-capable, not
// loopback, no virtual adapter ("vethernet", "virtualbox", "vmware" in the name, or a
// name beginning "docker" or "br-"), with a private IPv4 address (an IPv4-mapped IPv6
// address counts as IPv4).
std::vector<p2p::mdns::Interface> pick_lan_ifaces(const std::vector<p2p::mdns::Interface>& all);
// The same over the system's list (empty when listing fails).
std::vector<p2p::mdns::Interface> lan_ifaces();
// Where the advertisement goes: pick_lan_ifaces, or every interface that is up and
// multicast-capable when none qualifies.
std::vector<p2p::mdns::Interface> advert_ifaces(const std::vector<p2p::mdns::Interface>& all);

// The registration for this home.
p2p::mdns::ServiceInfo advert_info(std::string_view peer_id, std::string_view device_name, int port);

// The running registration (advertState): at most one at a time.
class Advert {
 public:
  struct Hooks {
    std::function<bool()> running;  // whether the server host runs
    std::function<void(const Event&)> emit;
    // The system's interfaces; a seam for tests (default: p2p::mdns::list_interfaces).
    std::function<Result<std::vector<p2p::mdns::Interface>>()> interfaces;
    p2p::mdns::ResponderOptions responder;
  };

  Advert(Executor ex, Hooks hooks);
  ~Advert();

  // Registers the home unless the server host does not run or a registration runs.
  // A failure is reported ("[MDNS] advertising failed: %v") and not retried; pairing
  // stays open either way.
  void start_advert(std::string_view peer_id, std::string_view device_name, int port);
  // Ends a running registration (its goodbye goes out in the background).
  void stop_advert();
  bool advertising() const;

 private:
  void emit(const Event& e) const;

  const Executor ex_;
  const Hooks hooks_;
  mutable std::mutex mu_;
  std::shared_ptr<p2p::mdns::Responder> srv_;  // guarded by mu_
};

}  // namespace kb::node
