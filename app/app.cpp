#include "app/app.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "app/errs.hpp"
#include "app/handover.hpp"
#include "app/ui_info.hpp"
#include "app/version.hpp"
#include "internal/node/pairing/identity.hpp"
#include "internal/node/pairing/pairlink.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/node/reach/wan.hpp"
#include "internal/node/reach/wan_portmap.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/node/errors.hpp"
#include "internal/settings/completion.hpp"
#include "internal/util/time.hpp"

namespace kb::app {

App::App(AppOptions& opt)
    : dataDir_(opt.data_dir),
      token_(randomToken()),
      platform_(opt.platform),
      now_(opt.now ? opt.now : WallClock(std::chrono::system_clock::now)),
      log_(now_),
      chat_(dataDir_ / kMessagesFile, now_),
      toasts_(platform_) {}

App::~App() = default;

namespace {

// KBW_TEST_BOOTSTRAP (multiaddrs separated by commas) replaces the DHT bootstrap list,
// so whole-program tests run against a local DHT; a value that does not parse leaves
// the list empty rather than falling back to the public peers.
std::optional<std::vector<p2p::PeerAddrs>> testBootstrap() {
  const char* env = std::getenv("KBW_TEST_BOOTSTRAP");
  if (!env) return std::nullopt;
  std::vector<std::string> texts;
  std::string_view rest(env);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto field = rest.substr(0, comma);
    while (!field.empty() && std::isspace(static_cast<unsigned char>(field.front()))) field.remove_prefix(1);
    while (!field.empty() && std::isspace(static_cast<unsigned char>(field.back()))) field.remove_suffix(1);
    if (!field.empty()) texts.emplace_back(field);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto peers = p2p::parse_peer_addrs(texts);
  if (!peers) return std::vector<p2p::PeerAddrs>{};
  return std::move(*peers);
}

}  // namespace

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

  a->chat_.load();
  // The relays of this start; an invalid text leaves the list empty.
  (void)node::SetRelays(node::relayListText(a->st_->Get().relays));

  std::weak_ptr<App> weak = a;
  node::Options o;
  if (auto boot = testBootstrap()) o.Bootstrap = std::move(*boot);
  o.KeyFile = node::ResolveKeyFile(a->dataDir_);
  o.DataDir = a->dataDir_;
  o.Port = opt.port;
  o.PortMapper = node::gatewayMapper();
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

void App::onNodeEvent(const node::Event& e) {
  log_.add(e.Kind, e.Key, e.Vars, e.Text);
  if (e.Key == "ev.msg") onIncomingMessage(e.Vars);
}

void App::onIncomingMessage(const node::Vars& vars) {
  const auto var = [&vars](const char* k) {
    const auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
  ChatMsg m;
  m.peer = var("peer");
  m.name = peerName(m.peer);
  m.dir = "in";
  m.text = var("text");
  m.read = false;
  const ChatMsg stored = chat_.add(m);

  const std::string shown = stored.name.empty() ? shortPeerName(stored.peer) : stored.name;
  const std::string title = i18n::fill(i18n::T(st_->Get().lang, "msg.toastTitle"), {{"name", shown}});
  toasts_.show(title, stored.text, [this](const Error& err) { logev("warn", "", {}, "toast: %v", err.message()); });
}

std::string App::peerName(const std::string& id) {
  for (const auto& d : node_->ListPaired()) {
    if (d.ID == id) return d.Name;
  }
  for (const auto& h : st_->Get().hosts) {
    if (h.id == id) return h.name;
  }
  return {};
}

void App::onPaired(const node::PairedDevice& d) {
  bool fresh = false;
  {
    std::lock_guard lock(uiMu_);
    const auto at = now_();
    notices_.push_back({d.ID, d.Name, util::local_clock_text(at).substr(0, 5)});
    while (notices_.size() > kMaxNotices) notices_.pop_front();
    fresh = lastPoll_ && at - *lastPoll_ <= kPollFresh;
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

void App::clearPending() {
  std::lock_guard lock(uiMu_);
  pending_.reset();
}

void App::ackNotice(const std::string& id) {
  std::lock_guard lock(uiMu_);
  std::erase_if(notices_, [&](const Notice& n) { return n.id == id; });
}

namespace {

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

Task<Result<App::Paired>> App::pair(std::string link, std::string name) {
  auto in = node::ParsePairInput(link);
  if (!in) co_return std::unexpected(uerr("err.badpair", in.error()));
  const std::string self = node_->PeerID().to_base58();
  if (in->id == self) co_return std::unexpected(uerr("err.ownpair", "own pairing link"));
  auto dial = node::AddrInfo(in->id, in->addrs);
  if (!dial) co_return std::unexpected(uerr("err.badpair", dial.error()));

  const auto s = st_->Get();
  bool legacy = false;
  auto paired = node_->Pair(dial->id, dial->addrs, in->code.empty() ? "-" : in->code, s.device_name);
  auto done = co_await std::move(paired);
  if (!done) {
    if (!done.error().is(node::ErrOldPairHost)) {
      logev("error", "ev.pairfail", {}, "Pairing failed: %v", done.error().message());
      co_return std::unexpected(done.error());
    }
    logev("warn", "ev.pairlegacy", {{"id", in->id.substr(in->id.size() > 6 ? in->id.size() - 6 : 0)}},
          "Host %s has no pairing support (old version); saved without pairing", in->id);
    legacy = true;
  }

  settings::PairedHost h;
  h.id = in->id;
  const auto given = trimmed(name);
  if (!given.empty()) h.name = node::CleanDeviceName(given);
  h.addrs = in->addrs;
  h.added = settings::rfc3339_now();
  h.legacy = legacy;
  auto saved = st_->Update([&](settings::Settings& cur) {
    settings::PairedHost* old = nullptr;
    for (auto& e : cur.hosts) {
      if (e.id == h.id) old = &e;
    }
    if (!old) {
      if (h.name.empty()) h.name = util::sprintf("%s %d", i18n::T(cur.lang, "remote.defname"), cur.hosts.size() + 1);
      cur.hosts.push_back(h);
    } else {
      if (h.name.empty()) h.name = old->name;
      h.added = old->added;
      *old = h;
    }
    cur.selected = h.id;
    if (cur.role.empty()) cur.role = "remote";
  });
  Paired out{h, std::nullopt};
  if (!saved) {
    out.save_error = saved.error();
    co_return out;
  }
  logev("info", "ev.paired", {{"peer", h.id}, {"name", h.name}}, "Paired with %s (%s)", h.name, h.id);
  co_return out;
}

Result<node::PeerAddrs> App::target(const std::string& id) {
  const auto s = st_->Get();
  const std::string& want = id.empty() ? s.selected : id;
  if (!want.empty()) {
    for (const auto& h : s.hosts) {
      if (h.id == want) return node::AddrInfo(h.id, h.addrs);
    }
  }
  return std::unexpected(uerr("err.nohost", "no paired host selected"));
}

std::string App::pairURI() {
  if (!node_->Running()) return {};
  const auto info = node_->PairingInfo();
  if (!info.valid) return {};
  std::vector<std::string> relays = node_->OwnRelayAddrs();
  for (auto& a : node_->RelayCircuitAddrs()) relays.push_back(std::move(a));
  return node::BuildPairURIv2(node_->PeerID().to_base58(), info.code, node_->ShareAddrs(),
                              node::RelayParams(relays));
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
  lastPoll_ = now_();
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
