// The process from launch to exit: the start in its order, the wait for quit and the
// one shutdown.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/instance/startup.hpp"
#include "internal/winutil/winutil.hpp"

namespace kb::app {

// What the process takes from its surroundings; tests put fakes in.
struct RunEnv {
  winutil::Platform* platform = nullptr;
  EnvAccess env;
  int pid = 0;
  // The diagnostic stream (usage text, migration lines).
  std::function<void(std::string_view)> write_err;
  // Quit on SIGINT and SIGTERM.
  bool handle_signals = true;
  // Called once the start is done, before the wait for quit.
  std::function<void(App&)> on_running;
  WallClock now;
  // What the firewall helper and checks run; default (no `run`): the real system.
  firewall::System firewall;
  // Self-update's checker waits and restart; default: timers and a detached process.
  std::function<Task<void>(Clock::duration)> update_sleep;
  Restart update_restart;
};

// The real surroundings of this process.
RunEnv system_run_env(winutil::Platform& platform);

// Runs the program with the arguments after its name; gives the exit code.
int run(const std::vector<std::string>& args, const RunEnv& env);

}  // namespace kb::app
