#include "app/run.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "app/flags.hpp"
#include "app/instance/handover.hpp"
#include "app/instance/ui_info.hpp"
#include "app/routes/desktop/firewall_routes.hpp"
#include "app/routes/routes.hpp"
#include "app/server/open_files.hpp"
#include "app/server/ui_server.hpp"
#include "app/version.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/winutil/desktop_entry.hpp"

namespace kb::app {
namespace {

constexpr std::string_view kTitle = "Kitebarrow";
// A connection's work runs in turn on its strand, so two threads keep a transfer and the
// rest of the program going at once. More threads than that only wake each other at
// every hand-over between strands: with four, a transfer moved a quarter less and cost a
// third more processor time per byte.
constexpr int kIoThreads = 2;
// Blocking work at once: a dialog, toasts, a router request, DNS, file syncs.
constexpr std::size_t kWorkerThreads = 4;

// The io_context with the threads that run it, and the worker pool for blocking work, for
// the life of one run.
class IoPool {
 public:
  IoPool() : work_(asio::make_work_guard(io_)), workers_(kWorkerThreads) {
    for (int i = 0; i < kIoThreads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lk(mu_);
        if (--running_ == 0) ended_.notify_all();
      });
    }
  }
  ~IoPool() { stop(); }
  // Waits for the blocking work, whose answers the io threads still take; then lets the
  // threads finish what is queued (the closes that the stops posted) for up to a second,
  // then stops what still runs and joins them.
  void stop() {
    workers_.shutdown();
    work_.reset();
    {
      std::unique_lock lk(mu_);
      ended_.wait_for(lk, std::chrono::seconds(1), [this] { return running_ == 0; });
    }
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  asio::io_context& io() { return io_; }
  util::WorkerPool& workers() { return workers_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  util::WorkerPool workers_;  // shut down before the io_context goes
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = kIoThreads;  // guarded by mu_
};

void register_links(App& app, winutil::Platform& platform) {
  auto exe = platform.executable_path();
  if (!exe) return;
  if (platform.registered_command() == winutil::protocol_command(exe->string())) return;
  if (auto r = platform.register_protocol(exe->string()); !r) {
    app.logev("error", "", {}, "Could not register fernhold:// links: %v", r.error());
  } else {
    app.logev("info", "ev.reglink", {}, "Registered fernhold:// links for this user");
  }
}

}  // namespace

RunEnv system_run_env(winutil::Platform& platform) {
  RunEnv env;
  env.platform = &platform;
  env.env = process_env_access();
  env.pid = static_cast<int>(::getpid());
  env.write_err = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  return env;
}

int run(const std::vector<std::string>& args, const RunEnv& env) {
  winutil::Platform& platform = *env.platform;
  const firewall::System fw_sys = env.firewall.run ? env.firewall : system_firewall();
  if (auto mode = firewall_helper_mode(args)) {
    return firewall_helper(*mode, firewall_helper_port(args), platform, fw_sys);
  }

  // Before any descriptor is taken: the local server holds one per connection.
  const auto open_files = raise_open_file_limit();
  const auto replaced = wait_for_replaced(env.env, env.pid, platform);
  IoPool pool;
  // The installation swapped the file the links lead to: its leftovers lie beside it.
  if (auto exe = platform.executable_path()) {
    start_cleanup_old(resolved_executable(*exe), pool.io().get_executor(), pool.workers());
  }

  const auto base = platform.data_base();
  migrate_default(base, env.write_err);

  const auto flags_in = parse_flags(args, default_data_dir(base));
  if (flags_in.outcome == FlagResult::Outcome::help) {
    env.write_err(usage_text(default_data_dir(base)));
    return 0;
  }
  if (flags_in.outcome == FlagResult::Outcome::bad) {
    env.write_err(flags_in.error + "\n" + usage_text(default_data_dir(base)));
    return 2;
  }
  const Flags& flags = flags_in.flags;
  const std::string link = pairing_link_arg(args);

  if (auto made = util::make_dir_all(flags.data, 0700); !made) {
    platform.message_box(kTitle, made.error().message());
    return 1;
  }
  const auto ui_json = flags.data / kUiInfoFile;
  // The instance this start replaces may still answer while it ends: never hand over to it.
  if (forward_to_running(ui_json, link, !flags.no_browser, platform, replaced)) return 0;

  AppOptions app_opt{flags.data, flags.port, pool.io().get_executor(), &platform, env.now, &pool.workers(), {}, fw_sys};
  app_opt.update.env = env.env.get;
  app_opt.update.args = args;
  app_opt.update.pid = env.pid;
  if (env.update_sleep) app_opt.update.sleep = env.update_sleep;
  if (env.update_restart) app_opt.update.restart = env.update_restart;
  auto made = new_app(std::move(app_opt));
  if (!made) {
    platform.message_box(kTitle, "Kitebarrow could not start:\n" + made.error().message());
    return 1;
  }
  App& app = **made;
  app.set_no_browser(flags.no_browser);
  if (flags.register_links) register_links(app, platform);
  if (!open_files) app.logev("warn", "", {}, "Could not raise the open-file limit: %v", open_files.error());

  auto server = UiServer::open(pool.io().get_executor(), flags.ui_port,
                               [&app](std::string_view line) { app.logev("warn", "", {}, "%s", line); });
  if (!server) {
    platform.message_box(kTitle, "Local UI port: " + server.error().message());
    app.transfers().stop();
    app.node().close();
    pool.stop();
    return 1;
  }
  app.set_ui_port((*server)->port());
  (void)write_ui_info(ui_json, {app.ui_port(), app.token(), env.pid});
  auto router = routes(app);
  (*server)->start([router](Request& req, Response& res) { return router->serve(req, res); });

  app.logev("info", "ev.start", {}, "Kitebarrow %s, UI http://127.0.0.1:%d, data %s", kVersion, app.ui_port(),
            flags.data);
  if (!link.empty()) {
    if (auto r = app.set_pending(link); !r)
      app.logev("error", "ev.pairfail", {}, "Pairing link rejected: %v", r.error());
  }
  app.autostart();
  start_firewall_check(app);
  app.updater().start();
  if (!flags.no_browser) (void)platform.shell_open(ui_address(app.ui_port(), app.token()));

  // No tray on this platform: wait for the quit request or an interrupt.
  std::optional<asio::signal_set> signals;
  if (env.handle_signals) {
    signals.emplace(pool.io(), SIGINT, SIGTERM);
    signals->async_wait([&app](boost::system::error_code ec, int) {
      if (!ec) app.request_quit();
    });
  }
  if (env.on_running) env.on_running(app);
  app.wait_quit();
  if (signals) {
    std::promise<void> cancelled;
    asio::post(pool.io(), [&] {
      signals->cancel();
      cancelled.set_value();
    });
    cancelled.get_future().wait();
  }

  (*server)->shutdown();
  app.transfers().stop();
  app.node().close();
  remove_ui_info_if_ours(ui_json, app.token());
  pool.stop();
  return 0;
}

}  // namespace kb::app
