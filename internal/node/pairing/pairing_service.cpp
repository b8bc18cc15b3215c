// The service's side of pairing and paired devices: the pairing window with its expiry
// timers and advertisement, and the hooks that tie the store and the window to the node.
#include "internal/node/pairing/pairing_service.hpp"

#include <algorithm>

#include "internal/util/sys/time.hpp"

namespace kb::node {

using namespace std::chrono_literals;

PairingService::PairingService(NodeContext& ctx, const Options& opt)
    : ctx_(ctx),
      paired_(opt.data_dir, store_hooks(), [now = opt.now] { return util::unix_millis(now()); }),
      pair_limiter_(5, 60s, opt.steady_now),
      advert_(ctx.executor(), advert_hooks()),
      pairing_(window_hooks(), opt.now) {}

PairedStore::Hooks PairingService::store_hooks() {
  PairedStore::Hooks h;
  h.close_peer = [this](const std::string& peer) { ctx_.close_peer(peer); };
  h.share_exists = [this](const std::string& share_id) {
    const auto shares = share_hooks();
    return shares.exists && shares.exists(share_id);
  };
  h.bump_shares = [this] {
    if (auto shares = share_hooks(); shares.bump) shares.bump();
  };
  h.emit = [this](const Event& e) { ctx_.emit(e); };
  return h;
}

PairingWindow::Hooks PairingService::window_hooks() {
  PairingWindow::Hooks h;
  h.running = [this] { return ctx_.running(); };
  h.start_advert = [this] {
    const Options& opt = ctx_.opt();
    advert_.start_advert(ctx_.peer_id().to_base58(), opt.device_name ? opt.device_name() : "", opt.port);
  };
  h.stop_advert = [this] { advert_.stop_advert(); };
  h.emit = [this](const Event& e) { ctx_.emit(e); };
  h.after = [this](std::chrono::system_clock::duration d, std::function<void()> fn) { after(d, std::move(fn)); };
  return h;
}

Advert::Hooks PairingService::advert_hooks() {
  Advert::Hooks h;
  h.running = [this] { return ctx_.running(); };
  h.emit = [this](const Event& e) { ctx_.emit(e); };
  return h;
}

void PairingService::after(std::chrono::system_clock::duration d, std::function<void()> fn) {
  // A strand of its own, so that cancel_timers never races the timer's completion.
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ctx_.executor()),
                                                    std::chrono::duration_cast<Clock::duration>(d));
  {
    std::lock_guard lk(timers_mu_);
    std::erase_if(timers_, [](const auto& w) { return w.expired(); });
    timers_.push_back(timer);
  }
  timer->async_wait([timer, life = ctx_.lifetime(), fn = std::move(fn)](std::error_code ec) {
    if (ec) return;
    if (auto alive = life.lock()) fn();
  });
}

void PairingService::cancel_timers() {
  std::vector<std::weak_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lk(timers_mu_);
    timers.swap(timers_);
  }
  for (const auto& w : timers) {
    if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

void PairingService::stop() {
  advert_.stop_advert();
  cancel_timers();
}

void PairingService::set_share_hooks(ShareHooks h) {
  std::lock_guard lk(hooks_mu_);
  shares_ = std::move(h);
}

PairingService::ShareHooks PairingService::share_hooks() const {
  std::lock_guard lk(hooks_mu_);
  return shares_;
}

}  // namespace kb::node
