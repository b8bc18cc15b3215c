// The stable mapping on the real router, through the stack's UPnP and NAT-PMP clients.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/node/reach/wan_portmap.hpp"
#include "internal/p2p/portmap/portmap.hpp"
#include "internal/util/signal.hpp"

namespace kb::node {
namespace {

StableMapping from_stack(const p2p::StableMapping& m) { return {m.external_port, m.external_ip}; }

std::uint16_t port16(int p) { return p > 0 && p <= 65535 ? static_cast<std::uint16_t>(p) : 0; }

class GatewayMapper final : public StableMapper, public std::enable_shared_from_this<GatewayMapper> {
 public:
  Task<Result<StableMapping>> upnp_map_stable(int listen_port, int internal_port, int preferred_port) override {
    (void)listen_port;
    return attempt([internal_port, preferred_port]() -> Result<StableMapping> {
      auto gw = p2p::discover_upnp();
      if (!gw) return std::unexpected(gw.error());
      auto m = p2p::map_stable(**gw, port16(internal_port), port16(preferred_port));
      if (!m) return std::unexpected(m.error());
      return from_stack(*m);
    });
  }

  Task<Result<StableMapping>> natpmp_map_stable(int internal_port, int preferred_port) override {
    return attempt([internal_port, preferred_port]() -> Result<StableMapping> {
      auto gw = p2p::open_natpmp();
      if (!gw) return std::unexpected(gw.error());
      auto m = p2p::map_stable(**gw, port16(internal_port), port16(preferred_port));
      if (!m) return std::unexpected(m.error());
      return from_stack(*m);
    });
  }

  void close() override {
    std::vector<std::thread> running;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      running.swap(threads_);
    }
    for (auto& t : running) t.join();
  }

  ~GatewayMapper() override { close(); }

 private:
  struct Outcome {
    explicit Outcome(Executor ex) : done(std::move(ex)) {}
    util::Signal done;
    std::optional<Result<StableMapping>> result;
  };

  Task<Result<StableMapping>> attempt(std::function<Result<StableMapping>()> work) {
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<Outcome>(ex);
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return fail("port mapping stopped");
      // Threads of attempts that ended are joined here, so only the running ones stay.
      std::erase_if(threads_, [this](std::thread& t) {
        if (!finished(t)) return false;
        t.join();
        return true;
      });
      threads_.emplace_back([out, work = std::move(work), this] {
        out->result = work();
        {
          std::lock_guard lk(mu_);
          done_.push_back(std::this_thread::get_id());
        }
        out->done.set();
      });
    }
    co_await out->done.wait();
    co_return std::move(*out->result);
  }

  // Called with mu_ held.
  bool finished(const std::thread& t) {
    auto it = std::find(done_.begin(), done_.end(), t.get_id());
    if (it == done_.end()) return false;
    done_.erase(it);
    return true;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> done_;
};

}  // namespace

std::shared_ptr<StableMapper> gateway_mapper() { return std::make_shared<GatewayMapper>(); }

}  // namespace kb::node
