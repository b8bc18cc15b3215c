// Self-update on the application's side: the update state, the checker task, the
// update view of the state and the installation with its restart.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_log.hpp"
#include "internal/settings/settings.hpp"
#include "internal/update/manifest.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/text/json.hpp"
#include "internal/winutil/env.hpp"

namespace kb::app {

class App;

inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateChannel = "test";
// The public half of the project's update-signing key; the setting "updateKey" replaces it.
inline constexpr std::string_view kBuiltinUpdateKey =
    "9462b917b212e59e8c43e22fc02c0e0b04b12b777f244eacd5faa8ab6d025b78";
inline constexpr std::array<std::string_view, 2> kUpdateUrls{
    "https://kitebarrow.net/update/linux-test.json",
    "https://kitebarrow.github.io/update/linux-test.json",
};
inline constexpr std::chrono::seconds kFirstCheckAfter{15};
inline constexpr std::chrono::seconds kCheckerTick{60};
inline constexpr std::chrono::milliseconds kApplyWait{150};

// The manifest addresses to try, and whether "http" is allowed: KITEBARROW_UPDATE_URL
// (trimmed, one address, commas included) when set, else the built-in two.
struct UpdateUrls {
  std::vector<std::string> urls;
  bool allow_http = false;
};
UpdateUrls upd_urls(const winutil::Env& env);

// The check interval of "updateEvery": none for "off".
std::optional<std::chrono::seconds> check_interval(std::string_view every);

// Starts the installed program: its path, the arguments after its name, its working
// folder and the whole environment ("NAME=value").
using Restart = std::function<Result<void>(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                           const std::filesystem::path& dir, const std::vector<std::string>& env)>;
// posix_spawn in a session of its own, standard streams on /dev/null.
Result<void> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::filesystem::path& dir, const std::vector<std::string>& env);

struct UpdaterOptions {
  winutil::Env env;  // KITEBARROW_UPDATE_URL; default: the process environment
  // The checker's waits; default: a timer. Tests pass simulated time.
  std::function<Task<void>(Clock::duration)> sleep;
  WallClock now;                                                     // default: the system clock
  std::function<std::optional<std::filesystem::path>()> executable;  // default: the platform's
  Restart restart;                                                   // default: spawn_detached
  std::vector<std::string> args;                                     // this process's arguments after the program name
  int pid = 0;                                                       // this process's id, for KITEBARROW_WAITPID
};

class Updater {
 public:
  Updater(App& app, Executor ex, UpdaterOptions opt);

  // One check of the manifest addresses; returns at once while a check or an
  // installation runs.
  Task<void> check();
  // Starts the checker task: 15 s, then every minute a check when one is due.
  void start();
  // The "update" object of the state; `s` gives "every" and "lang".
  util::Json view(const settings::Settings& s);
  // Downloads, checks and swaps in the offered version and restarts into it; fails with
  // "no update to install" when nothing can be installed.
  Task<Result<void>> install();

  std::optional<std::chrono::system_clock::time_point> last_check();

 private:
  Task<void> checker();
  std::string key() const;
  void install_failed(const Error& e);

  App& app_;
  Executor ex_;
  UpdaterOptions opt_;

  std::mutex mu_;  // before the event log's, never the other way round
  std::optional<update::Manifest> avail_;
  bool checking_ = false;
  bool busy_ = false;
  int pct_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_check_;
  bool last_ok_ = false;
  std::string err_;
  std::string check_err_;
  bool manual_ = false;
};

}  // namespace kb::app
