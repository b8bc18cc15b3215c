// The stable port mapping of a home: what the keeper asks of the router (UPnP, else
// NAT-PMP), behind an interface so the gateway client can be swapped for a fake.
#pragma once

#include <string>
#include <vector>

#include "internal/util/async/asio.hpp"
#include "internal/util/async/worker_pool.hpp"

namespace kb::node {

inline constexpr std::string_view kPortmapFile = "wan_portmap.json";
inline constexpr std::string_view kNoGateway = "no UPnP internet gateway found or mapping refused";

// One external port for TCP and UDP on the router's external IPv4 address.
struct StableMapping {
  int external_port = 0;
  std::string external_ip;
};

class StableMapper {
 public:
  virtual ~StableMapper() = default;
  // One UPnP attempt: the listen port, the internal port and the preferred external port.
  virtual Task<Result<StableMapping>> upnp_map_stable(int listen_port, int internal_port, int preferred_port) = 0;
  // One NAT-PMP attempt: the internal port and the preferred external port.
  virtual Task<Result<StableMapping>> natpmp_map_stable(int internal_port, int preferred_port) = 0;
  // Later attempts fail at once. Called when the node closes.
  virtual void close() {}
};

// The router itself: UPnP and NAT-PMP through the gateway clients of the p2p stack. Their
// calls block, so each attempt runs on `workers`, whose shutdown waits for it.
std::shared_ptr<StableMapper> gateway_mapper(util::WorkerPool& workers);

// The external ports to ask for: the preferred one, then the listen port, each once and
// only when above 0.
std::vector<int> candidate_ports(int preferred, int listen_port);

}  // namespace kb::node
