// The node's side of pairing and paired devices: the pairing window with its expiry
// timers and advertisement, and the operations that change a device's rights.
//
// Lock order: the paired store, the code and the advertisement each have a mutex of
// their own and call back into the node only after releasing it; the node's mutex is
// taken inside those callbacks (Running, closePeer) and never held while one of them
// is entered, except for the store's count at the start of the server host.
#include <algorithm>

#include "internal/node/node.hpp"

namespace kb::node {

PairedStore::Hooks Node::storeHooks() {
  PairedStore::Hooks h;
  h.closePeer = [this](const std::string& peer) { closePeer(peer); };
  h.shareExists = [this](const std::string& shareId) {
    const auto shares = shareHooks();
    return shares.exists && shares.exists(shareId);
  };
  h.bumpShares = [this] {
    if (auto shares = shareHooks(); shares.bump) shares.bump();
  };
  h.emit = [this](const Event& e) { opt_.OnEvent(e); };
  return h;
}

PairingWindow::Hooks Node::windowHooks() {
  PairingWindow::Hooks h;
  h.running = [this] { return Running(); };
  h.startAdvert = [this] { advert_.startAdvert(id_.to_base58(), opt_.DeviceName ? opt_.DeviceName() : "", opt_.Port); };
  h.stopAdvert = [this] { advert_.stopAdvert(); };
  h.emit = [this](const Event& e) { opt_.OnEvent(e); };
  h.after = [this](std::chrono::system_clock::duration d, std::function<void()> fn) { after(d, std::move(fn)); };
  return h;
}

Advert::Hooks Node::advertHooks() {
  Advert::Hooks h;
  h.running = [this] { return Running(); };
  h.emit = [this](const Event& e) { opt_.OnEvent(e); };
  return h;
}

void Node::after(std::chrono::system_clock::duration d, std::function<void()> fn) {
  // A strand of its own, so that cancelTimers never races the timer's completion.
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex_),
                                                    std::chrono::duration_cast<Clock::duration>(d));
  {
    std::lock_guard lk(timersMu_);
    std::erase_if(timers_, [](const auto& w) { return w.expired(); });
    timers_.push_back(timer);
  }
  timer->async_wait([timer, weak = weak_from_this(), fn = std::move(fn)](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) fn();
  });
}

void Node::cancelTimers() {
  std::vector<std::weak_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lk(timersMu_);
    timers.swap(timers_);
  }
  for (const auto& w : timers) {
    if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

Result<PairingWindow::Code> Node::StartPairing() { return pairing_.StartPairing(); }

void Node::EndPairing() { pairing_.EndPairing(); }

TokenState::Extended Node::ExtendPairing(std::chrono::system_clock::duration d) { return pairing_.ExtendPairing(d); }

Result<Node::Signature> Node::SignIdentity(p2p::BytesView data) const {
  auto sig = priv_.sign(data);
  if (sig.size() != 64) return fail("sign: no identity key");
  return Signature{std::move(sig), priv_.public_key().raw()};
}

Result<void> Node::SetGrant(const std::string& peer, const std::string& shareId, std::string perm) {
  return paired_.SetGrant(peer, shareId, std::move(perm));
}

Result<void> Node::SetInbox(const std::string& peer, bool allowed) { return paired_.SetInbox(peer, allowed); }

void Node::dropShareGrants(const std::string& shareId) { paired_.dropShareGrants(shareId); }

bool Node::RemovePaired(const std::string& peer) { return paired_.RemovePaired(peer); }

void Node::closePeer(const std::string& peer) {
  auto id = p2p::PeerId::parse(peer);
  if (!id) return;
  std::shared_ptr<p2p::Host> srv;
  {
    std::lock_guard lk(mu_);
    srv = srv_;
  }
  if (srv) srv->close_peer(*id);
}

void Node::setShareHooks(ShareHooks h) {
  std::lock_guard lk(hooksMu_);
  shares_ = std::move(h);
}

Node::ShareHooks Node::shareHooks() const {
  std::lock_guard lk(hooksMu_);
  return shares_;
}

}  // namespace kb::node
