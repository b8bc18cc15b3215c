#include "app/app.hpp"

#include "app/errs.hpp"
#include "app/handover.hpp"
#include "app/ui_info.hpp"
#include "app/version.hpp"
#include "internal/node/identity.hpp"
#include "internal/node/pairlink.hpp"
#include "internal/node/text.hpp"
#include "internal/settings/completion.hpp"
#include "internal/util/time.hpp"

namespace kb::app {

App::App(AppOptions& opt)
    : dataDir_(opt.data_dir),
      token_(randomToken()),
      platform_(opt.platform),
      now_(opt.now ? opt.now : WallClock(std::chrono::system_clock::now)),
      log_(now_) {}

App::~App() = default;

Result<std::shared_ptr<App>> newApp(AppOptions opt) {
  std::shared_ptr<App> a(new App(opt));
  a->identCachePath_ = a->dataDir_ / "lan_ident.json";

  a->st_ = settings::Open(a->dataDir_ / "settings.json");
  if (const auto& rep = a->st_->load_report(); rep.outcome == settings::LoadReport::Outcome::set_aside) {
    a->logev("warn", "", {}, "settings.json could not be read and was kept as %s; starting with empty settings",
             rep.set_aside_as.filename());
  }
  (void)settings::complete(*a->st_, {a->dataDir_, a->platform_->UILanguage(), a->platform_->host_name(),
                                     [](std::string_view n) { return node::CleanDeviceName(n); }});

  std::weak_ptr<App> weak = a;
  node::Options o;
  o.KeyFile = node::ResolveKeyFile(a->dataDir_);
  o.DataDir = a->dataDir_;
  o.Port = opt.port;
  settings::Store* st = a->st_.get();
  o.RecvDir = [st] { return std::filesystem::path(st->Get().recv_dir); };
  o.MaxFileSize = [st] { return settings::max_file_bytes(st->Get()); };
  o.DeviceName = [st] { return st->Get().device_name; };
  o.OnEvent = [weak](const node::Event& e) {
    if (auto app = weak.lock()) app->onNodeEvent(e);
  };
  o.OnPaired = [weak](const node::PairedDevice& d) {
    if (auto app = weak.lock()) app->onPaired(d);
  };
  o.AppVersion = kVersion;
  auto n = node::New(opt.ex, std::move(o));
  if (!n) return std::unexpected(n.error());
  a->node_ = std::move(*n);

  a->platform_->set_log_hook([weak](std::string_view msg) {
    if (auto app = weak.lock()) app->logev("info", "", {}, "[PICK] %s", msg);
  });
  return a;
}

void App::onNodeEvent(const node::Event& e) { log_.add(e.Kind, e.Key, e.Vars, e.Text); }

void App::onPaired(const node::PairedDevice& d) {
  bool fresh = false;
  {
    std::lock_guard lock(uiMu_);
    notices_.push_back({d.ID, d.Name, util::local_clock_text(now_())});
    while (notices_.size() > kMaxNotices) notices_.pop_front();
    fresh = lastPoll_ && Clock::now() - *lastPoll_ <= kPollFresh;
  }
  if (fresh || noBrowser_ || uiPort_ == 0) return;
  (void)platform_->shellOpen(ui_address(uiPort_, token_));
}

void App::autostart() {
  const auto s = st_->Get();
  if (s.role != "host" || !s.host_on) return;
  if (auto r = node_->StartHost(); !r) logev("error", "ev.hostfail", {}, "%s", r.error().message());
}

Result<void> App::setPending(std::string_view link) {
  auto in = node::ParsePairInput(link);
  if (!in) return std::unexpected(uerr("err.badpair", in.error()));
  if (in->id == node_->PeerID().to_base58()) return std::unexpected(uerr("err.ownpair", "own pairing link"));
  PendingLink p{std::string(link), in->id, !in->code.empty(), ""};
  for (const auto& h : st_->Get().hosts) {
    if (h.id == in->id) p.known = h.name;
  }
  std::lock_guard lock(uiMu_);
  pending_ = std::move(p);
  return {};
}

std::vector<Notice> App::notices() const {
  std::lock_guard lock(uiMu_);
  return {notices_.begin(), notices_.end()};
}

std::optional<PendingLink> App::pending() const {
  std::lock_guard lock(uiMu_);
  return pending_;
}

void App::mark_polled() {
  std::lock_guard lock(uiMu_);
  lastPoll_ = Clock::now();
}

void App::requestQuit() {
  std::lock_guard lock(quitMu_);
  quit_ = true;
  quitCv_.notify_all();
}

void App::wait_quit() {
  std::unique_lock lock(quitMu_);
  quitCv_.wait(lock, [this] { return quit_; });
}

bool App::quit_requested() const {
  std::lock_guard lock(quitMu_);
  return quit_;
}

}  // namespace kb::app
