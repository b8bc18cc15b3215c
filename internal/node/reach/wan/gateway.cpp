// The stable mapping on the real router, through the stack's UPnP and NAT-PMP clients.
#include <atomic>

#include "internal/node/reach/wan/mapping.hpp"
#include "internal/p2p/portmap/portmap.hpp"

namespace kb::node {
namespace {

StableMapping from_stack(const p2p::StableMapping& m) { return {m.external_port, m.external_ip}; }

std::uint16_t port16(int p) { return p > 0 && p <= 65535 ? static_cast<std::uint16_t>(p) : 0; }

class GatewayMapper final : public StableMapper {
 public:
  explicit GatewayMapper(util::WorkerPool& workers) : workers_(workers) {}

  Task<Result<StableMapping>> upnp_map_stable(int listen_port, int internal_port, int preferred_port) override {
    (void)listen_port;
    auto work = [internal_port, preferred_port]() -> Result<StableMapping> {
      auto gw = p2p::discover_upnp();
      if (!gw) return std::unexpected(gw.error());
      auto m = p2p::map_stable(**gw, port16(internal_port), port16(preferred_port));
      if (!m) return std::unexpected(m.error());
      return from_stack(*m);
    };
    return attempt(std::move(work));
  }

  Task<Result<StableMapping>> natpmp_map_stable(int internal_port, int preferred_port) override {
    auto work = [internal_port, preferred_port]() -> Result<StableMapping> {
      auto gw = p2p::open_natpmp();
      if (!gw) return std::unexpected(gw.error());
      auto m = p2p::map_stable(**gw, port16(internal_port), port16(preferred_port));
      if (!m) return std::unexpected(m.error());
      return from_stack(*m);
    };
    return attempt(std::move(work));
  }

  void close() override { closed_ = true; }

 private:
  // The gateway calls block: each attempt runs on the worker pool.
  template <class F>
  Task<Result<StableMapping>> attempt(F work) {
    if (closed_) return fail_now();
    return workers_.run(std::move(work));
  }

  static Task<Result<StableMapping>> fail_now() { co_return fail("port mapping stopped"); }

  util::WorkerPool& workers_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<StableMapper> gateway_mapper(util::WorkerPool& workers) {
  return std::make_shared<GatewayMapper>(workers);
}

}  // namespace kb::node
