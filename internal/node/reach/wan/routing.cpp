// The DHT of a host as the dial strategy asks it.
#include "internal/node/reach/wan/state.hpp"

namespace kb::node {

namespace {

class DhtRouting final : public PeerRouting {
 public:
  explicit DhtRouting(std::weak_ptr<WanState> wan) : wan_(std::move(wan)) {}

  Task<void> wait_bootstrap(p2p::Host&, Clock::duration max) override {
    if (auto w = wan_.lock()) co_await w->wait_bootstrap(max);
  }

  bool has_peers(p2p::Host&) override {
    auto d = dht();
    return d && d->routing_table_size() > 0;
  }

  Task<Result<PeerAddrInfo>> find_peer(p2p::Host&, p2p::PeerId peer) override {
    auto d = dht();
    if (!d) co_return fail("no DHT");
    auto r = co_await d->find_peer(std::move(peer));
    if (!r) co_return fail(r.error());
    co_return PeerAddrInfo{std::move(r->id), std::move(r->addrs)};
  }

  Task<Result<std::vector<PeerAddrInfo>>> find_providers(p2p::Host&, p2p::Cid key) override {
    auto d = dht();
    if (!d) co_return fail("no DHT");
    std::vector<PeerAddrInfo> out;
    auto r = co_await d->find_providers(std::move(key), 0, [&out](const p2p::PeerAddrs& p) {
      out.push_back(PeerAddrInfo{p.id, p.addrs});
      return true;
    });
    if (!r && out.empty()) co_return fail(r.error());
    co_return out;
  }

 private:
  std::shared_ptr<p2p::Dht> dht() const {
    auto w = wan_.lock();
    return w ? w->dht() : nullptr;
  }
  std::weak_ptr<WanState> wan_;
};

}  // namespace

std::shared_ptr<PeerRouting> WanState::routing() {
  // With no bootstrap peer and an empty table the DHT has nobody to ask: a lookup would
  // only wait out the caller's time.
  auto d = dht();
  if (!d || (boot_total() == 0 && d->routing_table_size() == 0)) return nullptr;
  return std::make_shared<DhtRouting>(weak_from_this());
}

}  // namespace kb::node
