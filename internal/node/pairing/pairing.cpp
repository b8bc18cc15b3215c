// The node's side of pairing and paired devices: the pairing window with its expiry
// timers and advertisement, and the operations that change a device's rights.
//
// Lock order: the paired store, the code and the advertisement each have a mutex of
// their own and call back into the node only after releasing it; the node's mutex is
// taken inside those callbacks (Running, close_peer) and never held while one of them
// is entered, except for the store's count at the start of the server host.
#include <algorithm>

#include "internal/node/node.hpp"

namespace kb::node {

PairedStore::Hooks Node::store_hooks() {
  PairedStore::Hooks h;
  h.close_peer = [this](const std::string& peer) { close_peer(peer); };
  h.share_exists = [this](const std::string& share_id) {
    const auto shares = share_hooks();
    return shares.exists && shares.exists(share_id);
  };
  h.bump_shares = [this] {
    if (auto shares = share_hooks(); shares.bump) shares.bump();
  };
  h.emit = [this](const Event& e) { opt_.on_event(e); };
  return h;
}

PairingWindow::Hooks Node::window_hooks() {
  PairingWindow::Hooks h;
  h.running = [this] { return running(); };
  h.start_advert = [this] { advert_.start_advert(id_.to_base58(), opt_.device_name ? opt_.device_name() : "", opt_.port); };
  h.stop_advert = [this] { advert_.stop_advert(); };
  h.emit = [this](const Event& e) { opt_.on_event(e); };
  h.after = [this](std::chrono::system_clock::duration d, std::function<void()> fn) { after(d, std::move(fn)); };
  return h;
}

Advert::Hooks Node::advert_hooks() {
  Advert::Hooks h;
  h.running = [this] { return running(); };
  h.emit = [this](const Event& e) { opt_.on_event(e); };
  return h;
}

void Node::after(std::chrono::system_clock::duration d, std::function<void()> fn) {
  // A strand of its own, so that cancel_timers never races the timer's completion.
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex_),
                                                    std::chrono::duration_cast<Clock::duration>(d));
  {
    std::lock_guard lk(timers_mu_);
    std::erase_if(timers_, [](const auto& w) { return w.expired(); });
    timers_.push_back(timer);
  }
  timer->async_wait([timer, weak = weak_from_this(), fn = std::move(fn)](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) fn();
  });
}

void Node::cancel_timers() {
  std::vector<std::weak_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lk(timers_mu_);
    timers.swap(timers_);
  }
  for (const auto& w : timers) {
    if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

Result<PairingWindow::Code> Node::start_pairing() { return pairing_.start_pairing(); }

void Node::end_pairing() { pairing_.end_pairing(); }

TokenState::Extended Node::extend_pairing(std::chrono::system_clock::duration d) { return pairing_.extend_pairing(d); }

Result<Node::Signature> Node::sign_identity(p2p::BytesView data) const {
  auto sig = priv_.sign(data);
  if (sig.size() != 64) return fail("sign: no identity key");
  return Signature{std::move(sig), priv_.public_key().raw()};
}

Result<void> Node::set_grant(const std::string& peer, const std::string& share_id, std::string perm) {
  return paired_.set_grant(peer, share_id, std::move(perm));
}

Result<void> Node::set_inbox(const std::string& peer, bool allowed) { return paired_.set_inbox(peer, allowed); }

void Node::drop_share_grants(const std::string& share_id) { paired_.drop_share_grants(share_id); }

Result<bool> Node::remove_paired(const std::string& peer) { return paired_.remove_paired(peer); }

void Node::close_peer(const std::string& peer) {
  auto id = p2p::PeerId::parse(peer);
  if (!id) return;
  std::shared_ptr<p2p::Host> srv;
  {
    std::lock_guard lk(mu_);
    srv = srv_;
  }
  if (srv) srv->close_peer(*id);
}

void Node::set_share_hooks(ShareHooks h) {
  std::lock_guard lk(hooks_mu_);
  shares_ = std::move(h);
}

Node::ShareHooks Node::share_hooks() const {
  std::lock_guard lk(hooks_mu_);
  return shares_;
}

}  // namespace kb::node
