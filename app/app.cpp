#include "app/app.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "app/devices/device_tunnel.hpp"
#include "app/devices/host_control.hpp"
#include "app/errs.hpp"
#include "app/files/download_dir.hpp"
#include "app/instance/handover.hpp"
#include "app/instance/ui_info.hpp"
#include "app/version.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/lan/identify/ident_cache.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/pairing/identity.hpp"
#include "internal/node/pairing/pairlink.hpp"
#include "internal/node/reach/wan/mapping.hpp"
#include "internal/node/reach/wan/state.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/settings/completion.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {

App::App(AppOptions& opt)
    : data_dir_(opt.data_dir),
      token_(random_token()),
      platform_(opt.platform),
      workers_(opt.workers),
      now_(opt.now ? opt.now : WallClock(std::chrono::system_clock::now)),
      log_(now_),
      chat_(data_dir_ / kMessagesFile, now_),
      received_(data_dir_ / "received.json", now_),
      toasts_(platform_, workers_) {}

App::~App() = default;

namespace {

// KBW_TEST_BOOTSTRAP (multiaddrs separated by commas) replaces the DHT bootstrap list,
// so whole-program tests run against a local DHT; a value that does not parse leaves
// the list empty rather than falling back to the public peers.
std::optional<std::vector<p2p::PeerAddrs>> test_bootstrap() {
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

// The share client's transfers against the node, which outlives them.
Task<Result<std::int64_t>> node_download(std::shared_ptr<node::Node> n, node::ShareClientTimes times, util::Cancel* c,
                                         node::PeerAddrs home, node::Progress progress, std::string share,
                                         std::string path, std::filesystem::path dest) {
  node::ShareClient client = n->share_client(times);
  co_return co_await client.download(c, home.id, std::move(home.addrs), std::move(progress), std::move(share),
                                     std::move(path), std::move(dest));
}

Task<Result<std::string>> node_upload(std::shared_ptr<node::Node> n, node::ShareClientTimes times, util::Cancel* c,
                                      node::PeerAddrs home, node::FdSource& file, std::string share, std::string dir,
                                      std::string name, bool resume, node::Progress progress) {
  node::ShareClient client = n->share_client(times);
  co_return co_await client.upload(c, home.id, std::move(home.addrs), file, std::move(share), std::move(dir),
                                   std::move(name), resume, std::move(progress));
}

// Upload spool files that a previous run left behind.
void remove_old_spool_files(const std::filesystem::path& tmp) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kSpoolPrefix)) continue;
    std::error_code gone;
    std::filesystem::remove(it->path(), gone);
  }
}

TransferOps transfer_ops(const std::shared_ptr<App>& a, node::ShareClientTimes times) {
  std::weak_ptr<App> weak = a;
  std::shared_ptr<node::Node> n = a->node().shared_from_this();
  settings::Store* st = &a->st();
  util::WorkerPool* workers = &a->workers();
  TransferOps ops;
  ops.target = [weak](const std::string& home) -> Result<node::PeerAddrs> {
    auto app = weak.lock();
    if (!app) return fail("application closed");
    return app->target(home);
  };
  ops.download_dir = [st] { return std::filesystem::path(download_dir(st->get())); };
  ops.unique_dest = [](const std::filesystem::path& folder, std::string_view name) {
    return node::unique_dest(folder, name);
  };
  ops.download = [n, times](util::Cancel* c, node::PeerAddrs home, node::Progress progress, std::string share,
                            std::string path, std::filesystem::path dest) {
    return node_download(n, times, c, std::move(home), std::move(progress), std::move(share), std::move(path),
                         std::move(dest));
  };
  ops.upload = [n, times](util::Cancel* c, node::PeerAddrs home, node::FdSource& file, std::string share,
                          std::string dir, std::string name, bool resume, node::Progress progress) {
    return node_upload(n, times, c, std::move(home), file, std::move(share), std::move(dir), std::move(name), resume,
                       std::move(progress));
  };
  ops.log = [weak](std::string kind, std::string key, node::Vars vars, std::string text) {
    if (auto app = weak.lock()) app->logev(kind, key, std::move(vars), "%s", text);
  };
  // After the pool's shutdown the work runs in place.
  ops.post = [workers](std::function<void()> work) {
    if (!workers->post(work)) work();
  };
  return ops;
}

}  // namespace

Result<std::shared_ptr<App>> new_app(AppOptions opt) {
  if (!opt.workers) return fail("no worker pool");
  std::shared_ptr<App> a(new App(opt));
  a->ident_cache_path_ = a->data_dir_ / "lan_ident.json";
  // Before any scan: what fingerprints found lasts from one start to the next.
  lan::shared_ident_cache().reset(a->ident_cache_path_);

  a->st_ = settings::open(a->data_dir_ / "settings.json");
  if (const auto& rep = a->st_->load_report(); rep.outcome == settings::LoadReport::Outcome::set_aside) {
    a->logev("warn", "", {}, "settings.json could not be read and was kept as %s; starting with empty settings",
             rep.set_aside_as.filename());
  }
  (void)settings::complete(*a->st_, {a->data_dir_, a->platform_->ui_language(), a->platform_->host_name(),
                                     [](std::string_view n) { return node::clean_device_name(n); }});

  a->chat_.load();
  a->received_.load();
  // The switches and relays of this start; an invalid text leaves the list empty.
  a->wan_ = std::make_shared<node::WanShared>(node::WanSwitches::from_env());
  (void)a->wan_->set_relays(a->wan_->switches().relay_list_text(a->st_->get().relays));

  std::weak_ptr<App> weak = a;
  node::Options o;
  o.bootstrap = std::move(opt.bootstrap);
  if (auto boot = test_bootstrap()) o.bootstrap = std::move(*boot);
  o.key_file = node::resolve_key_file(a->data_dir_);
  o.data_dir = a->data_dir_;
  o.port = opt.port;
  o.port_mapper = node::gateway_mapper(*opt.workers);
  o.wan_shared = a->wan_;
  o.workers = opt.workers;
  o.now = a->now_;
  settings::Store* st = a->st_.get();
  o.recv_dir = [st] { return std::filesystem::path(st->get().recv_dir); };
  o.max_file_size = [st] { return settings::max_file_bytes(st->get()); };
  o.device_name = [st] { return st->get().device_name; };
  o.is_saved_home = [st](const std::string& peer) {
    const auto hosts = st->get().hosts;
    return std::any_of(hosts.begin(), hosts.end(), [&](const settings::PairedHost& h) { return h.id == peer; });
  };
  o.on_event = [weak](const node::Event& e) {
    if (auto app = weak.lock()) app->on_node_event(e);
  };
  o.on_paired = [weak](const node::PairedDevice& d) {
    if (auto app = weak.lock()) app->on_paired(d);
  };
  o.app_version = kVersion;
  auto n = node::new_node(opt.ex, std::move(o));
  if (!n) return std::unexpected(n.error());
  a->node_ = std::move(*n);
  a->homes_ = Homes::make(opt.ex, home_ops(weak, a->node_), a->now_);
  HomeNet::Sources net = HomeNet::system([node = a->node_.get()] { return node->list_shares(); });
  if (opt.home_net.current) net.current = opt.home_net.current;
  if (opt.home_net.arp) net.arp = opt.home_net.arp;
  if (opt.home_net.now) net.now = opt.home_net.now;
  a->home_net_ = std::make_unique<HomeNet>(a->data_dir_, std::move(net));
  // Stored credentials go to a device only while the kernel's ARP table shows its recorded MAC.
  if (!opt.ctl.arp_mac) opt.ctl.arp_mac = [](const std::string& addr) { return mac_of(lan::arp_table(), addr); };
  a->ctl_ = std::make_unique<ctl::Controller>(opt.ex, opt.ctl);
  // Paired devices reach this computer's device shares from here on.
  install_host_control(*a);

  a->platform_->set_log_hook([weak](std::string_view msg) {
    if (auto app = weak.lock()) app->logev("info", "", {}, "[PICK] %s", msg);
  });

  const auto exe = a->platform_->executable_path();
  a->fw_ = std::make_unique<FirewallCache>(opt.firewall.run ? std::move(opt.firewall) : system_firewall(),
                                           exe ? exe->string() : std::string(), opt.port);

  remove_old_spool_files(a->data_dir_ / "tmp");
  a->xfer_ = Transfers::start(opt.ex, transfer_ops(a, opt.share_times), nullptr);
  a->upd_ = std::make_unique<Updater>(*a, opt.ex, std::move(opt.update));
  a->devices_ = std::move(opt.devices);
  if (!a->devices_.own_dial) a->devices_.own_dial = devproxy::tcp_dial;
  if (!a->devices_.tunnel) a->devices_.tunnel = node_device_tunnel(a->node());
  // The page texts in the settings' language, read while a proxy starts.
  a->devp_ = DevProxies::make(
      {opt.ex, a->devices_.now, [st = a->st_.get()] {
         const std::string lang = st->get().lang;
         return devproxy::Texts{"Kitebarrow", i18n::T(lang, "devp.noAccess"), i18n::T(lang, "devp.unreached")};
       }});
  return a;
}

void App::on_node_event(const node::Event& e) {
  auto line = node::describe(e);
  log_.add(line.kind, line.key, line.vars, std::move(line.text));
  received_.record(e, [this](const std::string& peer) {
    for (const auto& d : node_->list_paired()) {
      if (d.id == peer) return d.name;
    }
    return std::string();
  });
  if (const auto* msg = std::get_if<node::ev::Msg>(&e)) on_incoming_message(*msg);
}

void App::on_incoming_message(const node::ev::Msg& msg) {
  ChatMsg m;
  m.peer = msg.peer;
  m.name = peer_name(m.peer);
  m.dir = "in";
  m.text = msg.text;
  m.read = false;
  // A message the history could not save still shows its toast (and its event line).
  auto added = chat_.add(m);
  const ChatMsg& stored = added ? *added : m;

  const std::string shown = stored.name.empty() ? short_peer_name(stored.peer) : stored.name;
  const std::string title = i18n::fill(i18n::T(st_->get().lang, "msg.toastTitle"), {{"name", shown}});
  // The toast may fail after the application is gone.
  toasts_.show(title, stored.text, [weak = weak_from_this()](const Error& err) {
    if (auto app = weak.lock()) app->logev("warn", "", {}, "toast: %v", err.message());
  });
}

std::string App::peer_name(const std::string& id) {
  for (const auto& d : node_->list_paired()) {
    if (d.id == id) return d.name;
  }
  for (const auto& h : st_->get().hosts) {
    if (h.id == id) return h.name;
  }
  return {};
}

void App::on_paired(const node::PairedDevice& d) {
  bool fresh = false;
  {
    std::lock_guard lock(ui_mu_);
    const auto at = now_();
    notices_.push_back({d.id, d.name, util::local_clock_text(at).substr(0, 5)});
    while (notices_.size() > kMaxNotices) notices_.pop_front();
    fresh = last_poll_ && at - *last_poll_ <= kPollFresh;
  }
  if (fresh || no_browser_ || ui_port_ == 0) return;
  (void)platform_->shell_open(ui_address(ui_port_, token_));
}

void App::autostart() {
  const auto s = st_->get();
  if (s.role != "host" || !s.host_on) return;
  if (auto r = node_->start_host(); !r) logev("error", "ev.hostfail", {}, "%s", r.error().message());
}

Result<void> App::set_pending(std::string_view link) {
  auto in = node::parse_pair_input(link);
  if (!in) return std::unexpected(uerr("err.badpair", in.error()));
  if (in->id == node_->peer_id().to_base58()) return std::unexpected(uerr("err.ownpair", "own pairing link"));
  PendingLink p{std::string(link), in->id, !in->code.empty(), ""};
  for (const auto& h : st_->get().hosts) {
    if (h.id == in->id) p.known = h.name;
  }
  std::lock_guard lock(ui_mu_);
  pending_ = std::move(p);
  return {};
}

void App::clear_pending() {
  std::lock_guard lock(ui_mu_);
  pending_.reset();
}

void App::ack_notice(const std::string& id) {
  std::lock_guard lock(ui_mu_);
  std::erase_if(notices_, [&](const Notice& n) { return n.id == id; });
}

Task<Result<App::Paired>> App::pair(std::string link, std::string name, Clock::time_point deadline) {
  auto in = node::parse_pair_input(link);
  if (!in) co_return std::unexpected(uerr("err.badpair", in.error()));
  const std::string self = node_->peer_id().to_base58();
  if (in->id == self) co_return std::unexpected(uerr("err.ownpair", "own pairing link"));
  auto dial = node::addr_info(in->id, in->addrs);
  if (!dial) co_return std::unexpected(uerr("err.badpair", dial.error()));

  const auto s = st_->get();
  bool legacy = false;
  auto paired = node_->pair(dial->id, dial->addrs, in->code.empty() ? "-" : in->code, s.device_name, deadline);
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
  const auto given = util::trim_ascii_space(name);
  if (!given.empty()) h.name = node::clean_device_name(given);
  h.addrs = in->addrs;
  h.added = settings::rfc3339_at(now_());
  h.legacy = legacy;
  auto saved = st_->update([&](settings::Settings& cur) {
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
  const auto s = st_->get();
  const std::string& want = id.empty() ? s.selected : id;
  if (!want.empty()) {
    for (const auto& h : s.hosts) {
      if (h.id == want) return node::addr_info(h.id, h.addrs);
    }
  }
  return std::unexpected(uerr("err.nohost", "no paired host selected"));
}

std::string App::pair_uri() {
  if (!node_->running()) return {};
  const auto info = node_->pairing_info();
  if (!info.valid) return {};
  std::vector<std::string> relays = node_->own_relay_addrs();
  for (auto& a : node_->relay_circuit_addrs()) relays.push_back(std::move(a));
  return node::build_pair_uri_v2(node_->peer_id().to_base58(), info.code, node_->share_addrs(),
                                 node::relay_params(relays));
}

std::vector<Notice> App::notices() const {
  std::lock_guard lock(ui_mu_);
  return {notices_.begin(), notices_.end()};
}

std::optional<PendingLink> App::pending() const {
  std::lock_guard lock(ui_mu_);
  return pending_;
}

void App::mark_polled() {
  std::lock_guard lock(ui_mu_);
  last_poll_ = now_();
}

void App::request_quit() {
  std::lock_guard lock(quit_mu_);
  quit_ = true;
  quit_cv_.notify_all();
}

void App::wait_quit() {
  std::unique_lock lock(quit_mu_);
  quit_cv_.wait(lock, [this] { return quit_; });
}

bool App::quit_requested() const {
  std::lock_guard lock(quit_mu_);
  return quit_;
}

}  // namespace kb::app
