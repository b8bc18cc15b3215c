// NAT port mapping on the home router: UPnP Internet Gateway Devices (WANIPConnection
// version 2, else version 1) and NAT-PMP. A gateway maps a listen port for TCP or UDP,
// renews a mapping by asking for it again, removes it, and tells the router's external
// IPv4 address; `map_stable` maps one port for both TCP and UDP under one external port.
//
// Every call here blocks on the network (each request has its own deadline): callers run
// them on a worker pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p {

enum class PortProto { Tcp, Udp };

struct PortMapping {
  PortProto proto = PortProto::Tcp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;  // the port the gateway granted
  std::chrono::seconds lifetime{0};
};

// Returned when no gateway answers the search or when every candidate port is refused.
extern const Error ErrNoGateway;  // "no UPnP internet gateway found or mapping refused"

// One router. The UPnP and NAT-PMP clients below implement it; tests put fakes in its place.
class PortGateway {
 public:
  virtual ~PortGateway() = default;
  virtual std::string kind() const = 0;  // "upnp" or "natpmp"
  // The router's external IPv4 address as text.
  virtual Result<std::string> external_address() = 0;
  // Asks for `external_port` to reach `internal_port` of this computer for `lease`;
  // asking again for a mapping we hold renews it. The answer carries what was granted.
  virtual Result<PortMapping> map(PortProto proto, uint16_t internal_port, uint16_t external_port,
                                  std::chrono::seconds lease) = 0;
  virtual Result<void> unmap(PortProto proto, uint16_t internal_port, uint16_t external_port) = 0;
};

struct UpnpOptions {
  // Both searches (WANIPConnection:2, then :1) together stay within `discover_timeout`;
  // one search listens for answers for `search_wait`.
  std::chrono::milliseconds discover_timeout{15000};
  std::chrono::milliseconds search_wait{2000};
  std::string description = "Kitebarrow";
  // The LAN address the mappings point at; empty: this computer's address towards the router.
  std::string internal_client;
};

// Searches the local network and takes the first Internet Gateway Device found.
Result<std::unique_ptr<PortGateway>> discover_upnp(const UpnpOptions& opts = {});

struct NatpmpOptions {
  std::string gateway;                              // IPv4 text; empty: the default IPv4 gateway
  std::chrono::milliseconds request_timeout{3000};  // per request, its retries included
};

Result<std::unique_ptr<PortGateway>> open_natpmp(const NatpmpOptions& opts = {});

struct StableMapping {
  uint16_t external_port = 0;
  std::string external_ip;
};

// Maps `listen_port` for TCP and UDP under one external port. Candidates: `preferred`,
// then `listen_port`, each once, values of 0 skipped; a candidate counts only when both
// protocols are granted exactly that port. Every candidate refused: ErrNoGateway.
Result<StableMapping> map_stable(PortGateway& gw, uint16_t listen_port, uint16_t preferred,
                                 std::chrono::seconds lease = std::chrono::seconds(3600));

// The addresses a mapping gives the host: "/ip4/<ip>/tcp/<port>" and
// "/ip4/<ip>/udp/<port>/quic-v1"; none when the IP is not an IPv4 address.
std::vector<Multiaddr> mapped_addrs(const std::string& external_ip, uint16_t port);

// This computer's IPv4 address on the route towards `host_port` ("1.2.3.4:80"); empty when
// it cannot be found. Sends nothing.
std::string local_ipv4_for(const std::string& host_port);

// The default IPv4 gateway of the calling thread's network namespace, or none.
std::optional<std::string> default_gateway_ipv4();

}  // namespace kb::p2p

// ---- the host's port mapping service ---------------------------------------------------------

namespace kb::p2p {

// The external addresses of a host's port mappings: the mapping service writes them, the
// host's address factory adds them to what the host advertises.
class MappedAddrs {
 public:
  std::vector<Multiaddr> get() const;
  // False when the list did not change.
  bool set(std::vector<Multiaddr> addrs);
  // An address factory: `inner`'s list (or the host's own when `inner` is null), then the
  // mapped addresses it does not hold yet.
  static AddressFactory factory(std::shared_ptr<MappedAddrs> mapped, AddressFactory inner = {});

 private:
  mutable std::mutex mu_;
  std::vector<Multiaddr> addrs_;
};

struct NatPortMapOptions {
  // Finds the router (blocking); null: UPnP, else NAT-PMP at the default gateway.
  std::function<Result<std::unique_ptr<PortGateway>>()> find_gateway;
  std::chrono::seconds lease{3600};
  std::chrono::milliseconds renew_every{std::chrono::minutes(20)};
  std::chrono::milliseconds retry_after{std::chrono::minutes(5)};
  std::function<void(std::string)> log;  // null: dropped
};

// Maps the host's IPv4 TCP and QUIC listen ports on the router (each asks for its own
// number outside and takes what the router grants), renews the mappings, puts their
// external addresses into `mapped`, and tells the host's bus and peers when they change.
// The gateway work runs on a thread of its own, in the network namespace of the caller of
// start().
class NatPortMap {
 public:
  static std::shared_ptr<NatPortMap> start(std::shared_ptr<Host> host, std::shared_ptr<MappedAddrs> mapped,
                                           NatPortMapOptions opts = {});
  ~NatPortMap();
  // Ends the work and removes the mappings. Idempotent.
  void stop();

  struct State;
  explicit NatPortMap(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> state_;
};

// UPnP when an Internet Gateway Device answers, else NAT-PMP at the default gateway.
Result<std::unique_ptr<PortGateway>> find_gateway(const UpnpOptions& upnp = {}, const NatpmpOptions& natpmp = {});

}  // namespace kb::p2p
