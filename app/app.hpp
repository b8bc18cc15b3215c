// The application object: one per process, the owner of the node, the settings store,
// the event log, the pairing notices and pending link, the paired homes' status, the
// thumbnail cache, what it knows of its home network and the UI token.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/chat/chat.hpp"
#include "app/desktop/firewall.hpp"
#include "app/desktop/toasts.hpp"
#include "app/desktop/updater.hpp"
#include "app/device_views.hpp"
#include "app/devices/dev_proxies.hpp"
#include "app/event_log.hpp"
#include "app/files/received.hpp"
#include "app/files/transfers.hpp"
#include "app/homes/home_net.hpp"
#include "app/homes/homes.hpp"
#include "internal/ctl/ctl.hpp"
#include "internal/node/events.hpp"
#include "internal/node/node.hpp"
#include "internal/node/pairing/pairing_store.hpp"
#include "internal/node/pairing/pairlink.hpp"
#include "internal/node/reach/wan/shared.hpp"
#include "internal/settings/settings.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/async/worker_pool.hpp"
#include "internal/util/text/format.hpp"
#include "internal/winutil/winutil.hpp"

namespace kb::app {

inline constexpr std::size_t kMaxNotices = 20;
inline constexpr std::chrono::seconds kPollFresh{5};

// A remote device that paired with this home.
struct Notice {
  std::string id;
  std::string name;
  std::string time;  // local time of day, "15:04"
};

// A pairing link waiting for the user's confirmation.
struct PendingLink {
  std::string link;
  std::string id;
  bool has_token = false;
  std::string known;  // the name of a saved home with that id
};

// A byte stream to a home's device through that home: the home, the device's port and
// the share id.
using DeviceTunnel =
    std::function<Task<Result<devproxy::ConnPtr>>(util::Cancel* c, node::PeerAddrs home, int port, std::string share)>;

// How the device routes reach devices; tests point them at fakes.
struct DeviceAccess {
  devproxy::NowFunc now;  // the proxies' idle clock; default: the steady clock
  // The dial function of an own device's address and port; default: TCP to it.
  std::function<devproxy::DialFunc(std::string ip, std::uint16_t port)> own_dial;
  DeviceTunnel tunnel;  // default: the node's device tunnel
};

struct AppOptions {
  std::filesystem::path data_dir;
  int port = 4001;  // the "port" flag
  Executor ex;      // where the node runs its tasks
  winutil::Platform* platform = nullptr;
  WallClock now;  // default: the system clock
  // Where blocking work runs (dialogs, toasts, the node's); required, and it outlives the
  // application.
  util::WorkerPool* workers = nullptr;
  // The share client's waits in transfers; tests shorten them.
  node::ShareClientTimes share_times{};
  // What the firewall check and change run; default (no `run`): the real system.
  firewall::System firewall{};
  // Self-update's seams and the process's arguments for the restart.
  UpdaterOptions update{};
  // The device-control seams (dialer, clocks, ARP); tests point them at fakes.
  ctl::Options ctl{};
  // The home network's readings (network, ARP table, clock); unset members: the system's.
  HomeNet::Sources home_net{};
  DeviceAccess devices{};
  // The node's DHT bootstrap peers; unset: the public libp2p ones. KBW_TEST_BOOTSTRAP,
  // when set, replaces either.
  std::optional<std::vector<p2p::PeerAddrs>> bootstrap;
};

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Appends one event-log line with `format` filled Go-style.
  template <class... A>
  void logev(std::string_view kind, std::string_view key, node::Vars vars, std::string_view format, const A&... args) {
    log_.add(kind, key, std::move(vars), util::sprintf(format, args...));
  }
  // The node's on_event: the event's line goes to the log unchanged; a message is
  // also handed to on_incoming_message.
  void on_node_event(const node::Event& e);
  // A message from a peer: stored, and shown as a toast on the worker pool.
  void on_incoming_message(const node::ev::Msg& msg);
  // The name of the first paired device with this id, else of the first saved home with
  // it, else empty.
  std::string peer_name(const std::string& id);
  // The node's on_paired: a notice, and the interface opened when nobody polled lately.
  void on_paired(const node::PairedDevice& d);
  // Starts sharing when the role is "host" and sharing was on.
  void autostart();
  // Makes `link` the pending pairing link; fails with "err.badpair" or "err.ownpair".
  Result<void> set_pending(std::string_view link);
  // Clears the pending pairing link.
  void clear_pending();
  // Drops every pairing notice of the device `id`.
  void ack_notice(const std::string& id);
  // Pairs with the home that `link` names, with this device's name from the settings,
  // and saves it as the selected home (role "remote" when none was chosen). The node's
  // connection attempt ends by `deadline`. A save failure comes with the record: the
  // home is then not saved, in memory or in the file.
  struct Paired {
    settings::PairedHost host;
    std::optional<Error> save_error;
  };
  Task<Result<Paired>> pair(std::string link, std::string name, Clock::time_point deadline);
  // The saved home `id` (the selected one when empty) as a dial target; "err.nohost".
  Result<node::PeerAddrs> target(const std::string& id);
  // The pairing link while sharing runs and a code is valid; empty otherwise.
  std::string pair_uri();
  // Ends the wait for quit; later calls do nothing.
  void request_quit();
  // Blocks until request_quit.
  void wait_quit();
  bool quit_requested() const;

  const std::string& token() const { return token_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& ident_cache_path() const { return ident_cache_path_; }
  int ui_port() const { return ui_port_; }
  void set_ui_port(int port) { ui_port_ = port; }
  void set_no_browser(bool v) { no_browser_ = v; }
  bool no_browser() const { return no_browser_; }

  settings::Store& st() { return *st_; }
  ChatStore& chat() { return chat_; }
  ReceivedStore& received() { return received_; }
  node::Node& node() { return *node_; }
  // The switches of this start and the own relays of the node's reachability.
  node::WanShared& wan() { return *wan_; }
  winutil::Platform& platform() { return *platform_; }
  util::WorkerPool& workers() { return *workers_; }
  // The download and upload queue; stop it before the node closes.
  Transfers& transfers() { return *xfer_; }
  Homes& homes() { return *homes_; }
  // What the home knows of its home network.
  HomeNet& home_net() { return *home_net_; }
  Updater& updater() { return *upd_; }
  // The device-control drivers of this computer's device shares.
  ctl::Controller& ctl() { return *ctl_; }
  ThumbCache& thumbs() { return thumbs_; }
  // The local proxies of devices this computer opened.
  DevProxies& devp() { return *devp_; }
  const DeviceAccess& device_access() const { return devices_; }
  FirewallCache& fw() { return *fw_; }
  std::vector<LogLine> logs() const { return log_.snapshot(); }
  std::shared_ptr<const std::string> logs_json() const { return log_.json_text(); }
  // The state's encoded device list of the last request.
  DeviceViews& device_views() { return device_views_; }
  std::vector<Notice> notices() const;
  std::optional<PendingLink> pending() const;
  void mark_polled();

 private:
  friend Result<std::shared_ptr<App>> new_app(AppOptions opt);
  explicit App(AppOptions& opt);

  const std::filesystem::path data_dir_;
  const std::string token_;
  winutil::Platform* const platform_;
  util::WorkerPool* const workers_;
  WallClock now_;
  std::filesystem::path ident_cache_path_;
  std::atomic<int> ui_port_{0};
  std::atomic<bool> no_browser_{false};

  std::unique_ptr<settings::Store> st_;
  std::shared_ptr<node::WanShared> wan_;
  std::shared_ptr<node::Node> node_;
  EventLog log_;
  DeviceViews device_views_;
  ChatStore chat_;
  ReceivedStore received_;
  Toasts toasts_;
  std::shared_ptr<Transfers> xfer_;
  std::shared_ptr<Homes> homes_;  // the paired homes' status
  std::unique_ptr<HomeNet> home_net_;
  std::unique_ptr<ctl::Controller> ctl_;
  ThumbCache thumbs_;
  std::unique_ptr<FirewallCache> fw_;
  std::unique_ptr<Updater> upd_;
  DeviceAccess devices_;
  std::shared_ptr<DevProxies> devp_;

  mutable std::mutex ui_mu_;
  std::deque<Notice> notices_;
  std::optional<PendingLink> pending_;
  std::optional<std::chrono::system_clock::time_point> last_poll_;  // of the wall clock `now_`

  mutable std::mutex quit_mu_;
  std::condition_variable quit_cv_;
  bool quit_ = false;
};

// Builds the application object in order: token, identity-cache path, settings (loaded
// and completed), identity key file, node, logging hook, transfer queue (old upload spool
// files deleted first). Fails only without a worker pool
// or when the node cannot be built.
Result<std::shared_ptr<App>> new_app(AppOptions opt);

}  // namespace kb::app
