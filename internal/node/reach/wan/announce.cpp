// The announcement of a home under its rendezvous key, and when it is tried.
#include "internal/node/reach/wan/announce.hpp"

#include <algorithm>

#include "internal/node/reach/wan/state.hpp"

namespace kb::node {

using namespace std::chrono_literals;

Task<void> announce_schedule(WanClock& clock, Wake& done, Wake& addr_changed, AnnounceTimes times,
                             std::function<Task<void>()> attempt,
                             std::function<std::chrono::system_clock::time_point()> last_announce) {
  using namespace asio::experimental::awaitable_operators;
  co_await (clock.sleep(times.first) || done.wait());
  co_await attempt();
  auto next = clock.now() + times.period;
  while (!done.is_set()) {
    const auto wait = std::max<Clock::duration>(next - clock.now(), Clock::duration::zero());
    auto r = co_await (clock.sleep(wait) || addr_changed.wait() || done.wait());
    if (done.is_set()) co_return;
    if (r.index() == 0) {
      co_await attempt();
      const auto now = clock.now();
      while (next <= now) next += times.period;
      continue;
    }
    if (r.index() != 1 || !std::get<1>(r)) continue;
    if (clock.now() - last_announce() < times.min_gap) continue;
    co_await (clock.sleep(times.settle) || done.wait());
    if (done.is_set()) co_return;
    addr_changed.take();
    co_await attempt();
  }
}

void WanState::announce(p2p::Cid key) {
  spawn([key](std::shared_ptr<WanState> self) -> Task<void> {
    auto attempt = [self, key]() { return self->announce_once(key); };
    auto last = [self]() { return self->last_announce(); };
    co_await announce_schedule(*self->cfg_.clock, self->done_, self->addr_changed_, AnnounceTimes{}, attempt, last);
  });
}

Task<void> WanState::announce_once(p2p::Cid key) {
  co_await wait_bootstrap(kAnnounceBootWait);
  auto d = dht();
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (done_.is_set()) co_return;
    if (d->routing_table_size() == 0) {
      co_await sleep_ctx(5s);
      continue;
    }
    auto r = co_await under_ctx(d->provide(key), kProvideTimeout);
    if (r) {
      {
        std::lock_guard lk(mu_);
        last_announce_ = cfg_.clock->now();
      }
      log("[WAN] announced in DHT (Peer ID lookup ready)");
      co_return;
    }
    co_await sleep_ctx(10s);
  }
}

}  // namespace kb::node
