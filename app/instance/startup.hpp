// The steps of the start that come before the application object.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "internal/firewall/firewall.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/async/worker_pool.hpp"
#include "internal/winutil/env.hpp"
#include "internal/winutil/winutil.hpp"

namespace kb::app {

inline constexpr std::chrono::seconds kWaitPidLimit{25};

// How the start reaches the process environment.
struct EnvAccess {
  winutil::Env get;
  std::function<void(std::string_view name)> unset;
};
EnvAccess process_env_access();

// KITEBARROW_WAITPID: when not empty it is removed from the environment; when it is a
// whole number above 0 other than `self_pid`, waits for that process to end, at most
// 25 s. Gives the pid waited for, if any.
std::optional<int> wait_for_replaced(const EnvAccess& env, int self_pid, winutil::Platform& platform);

// Removes the update leftovers beside `exe` (its ".old" and ".new" copies, then
// "Kitebarrow.update.zip"), each tried up to 20 rounds with `pause` (500 ms) between.
// Never fails; blocks.
void cleanup_old(const std::filesystem::path& exe, const std::function<void()>& pause);
// `exe` with its symbolic links resolved; as it is when that fails.
std::filesystem::path resolved_executable(const std::filesystem::path& exe);
// The same in the background and returning at once: the removals on `workers`, the real
// 500 ms pauses on a timer of `ex`, so an exit in between waits for none of them.
void start_cleanup_old(std::filesystem::path exe, Executor ex, util::WorkerPool& workers);

// "Kitebarrow" inside `base` (the APPDATA stand-in), or in the working folder when
// `base` is empty.
std::filesystem::path default_data_dir(const std::filesystem::path& base);

// Fills the default data folder from "Fernhold" inside `base` (when `base` is not empty),
// writing its diagnostic line to `err`.
void migrate_default(const std::filesystem::path& base, const std::function<void(std::string_view)>& err);

// The elevated firewall helper for `mode` and the P2P `port` (nullopt: the argument was no
// port number, which counts as a wrong argument): its exit code.
int firewall_helper(std::string_view mode, std::optional<int> port, winutil::Platform& platform,
                    const firewall::System& sys);

}  // namespace kb::app
