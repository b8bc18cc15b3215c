// Pairing and paired devices as one service of the node: the paired-device store, the
// pairing window with its expiry timers and advertisement, the pair protocol on both
// sides and the operations that change a device's rights. It reaches the node only
// through its NodeContext.
//
// Lock order: the paired store, the code and the advertisement each have a mutex of
// their own and call back out only after releasing it; the host state is read inside
// those callbacks (running, close_peer) and never held while one of them is entered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/node/context.hpp"
#include "internal/node/gate/limiter.hpp"
#include "internal/node/pairing/advert.hpp"
#include "internal/node/pairing/pairing_store.hpp"
#include "internal/node/pairing/token.hpp"

namespace kb::node {

class PairingService {
 public:
  // What the paired-device store asks of the share store: whether a share exists and
  // raising the share revision.
  struct ShareHooks {
    std::function<bool(const std::string& share_id)> exists;
    std::function<void()> bump;
  };

  // The store over the data folder's paired list (not loaded yet).
  PairingService(NodeContext& ctx, const Options& opt);

  PairedStore& paired() { return paired_; }
  const PairedStore& paired() const { return paired_; }
  PairingWindow& pairing() { return pairing_; }
  const PairingWindow& pairing() const { return pairing_; }
  Advert& advert() { return advert_; }
  const Advert& advert() const { return advert_; }
  WindowLimiter& pair_limiter() { return pair_limiter_; }

  void set_share_hooks(ShareHooks h);

  // Ends the advertisement and the window's expiry timers, as the server host stops.
  void stop();

  // The handler of the pair protocol (it runs without the paired-peer gate).
  p2p::StreamHandler handle_pair();
  // Hands a copy of a newly paired device to on_paired on a task of its own.
  void notify_paired(const PairedDevice& d);
  // Pairs with a home (see Node::pair); every failure but ErrOldPairHost is reported.
  Task<Result<void>> pair(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs, std::string code, std::string name,
                          Clock::time_point deadline);

 private:
  PairedStore::Hooks store_hooks();
  PairingWindow::Hooks window_hooks();
  Advert::Hooks advert_hooks();
  ShareHooks share_hooks() const;
  // Runs `fn` after `d` on a timer of its own, unless the node is gone or stopped first.
  void after(std::chrono::system_clock::duration d, std::function<void()> fn);
  void cancel_timers();
  Task<Result<void>> do_pair(p2p::PeerId home, std::vector<p2p::Multiaddr> addrs, std::string code, std::string name,
                             Clock::time_point deadline);

  NodeContext& ctx_;
  PairedStore paired_;
  WindowLimiter pair_limiter_;
  // Leaf mutexes: nothing else is taken while one is held.
  mutable std::mutex hooks_mu_;
  ShareHooks shares_;  // guarded by hooks_mu_
  std::mutex timers_mu_;
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;  // guarded by timers_mu_
  // Declared last: their hooks call into the members above.
  Advert advert_;
  PairingWindow pairing_;
};

}  // namespace kb::node
