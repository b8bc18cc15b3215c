#include "app/instance/startup.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include "internal/node/migrate.hpp"
#include "internal/update/package.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {

EnvAccess process_env_access() {
  return {winutil::process_env(), [](std::string_view name) { ::unsetenv(std::string(name).c_str()); }};
}

std::optional<int> wait_for_replaced(const EnvAccess& env, int self_pid, winutil::Platform& platform) {
  auto value = env.get("KITEBARROW_WAITPID");
  if (!value || value->empty()) return std::nullopt;
  env.unset("KITEBARROW_WAITPID");
  long long pid = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), pid);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  if (pid <= 0 || pid > std::numeric_limits<int>::max() || pid == self_pid) return std::nullopt;
  platform.wait_process(static_cast<int>(pid), kWaitPidLimit);
  return static_cast<int>(pid);
}

namespace {

constexpr int kCleanupRounds = 20;

Task<void> cleanup_in_background(std::filesystem::path exe, util::WorkerPool& workers) {
  for (const auto& file : update::leftovers(exe)) {
    for (int round = 0; round < kCleanupRounds; ++round) {
      auto attempt = [file] { return update::remove_leftover(file); };
      const auto gone = co_await workers.run(std::move(attempt));
      if (!gone || *gone) break;  // gone, or the pool has stopped
      if (round < kCleanupRounds - 1) co_await util::sleep_for(std::chrono::milliseconds(500));
    }
  }
}

}  // namespace

void cleanup_old(const std::filesystem::path& exe, const std::function<void()>& pause) {
  update::cleanup_old(exe, pause);
}

std::filesystem::path resolved_executable(const std::filesystem::path& exe) {
  std::error_code ec;
  auto real = std::filesystem::canonical(exe, ec);
  return ec ? exe : real;
}

void start_cleanup_old(std::filesystem::path exe, Executor ex, util::WorkerPool& workers) {
  asio::co_spawn(asio::make_strand(ex), cleanup_in_background(std::move(exe), workers), asio::detached);
}

std::filesystem::path default_data_dir(const std::filesystem::path& base) {
  return base.empty() ? std::filesystem::path("Kitebarrow") : base / "Kitebarrow";
}

void migrate_default(const std::filesystem::path& base, const std::function<void(std::string_view)>& err) {
  if (base.empty()) return;
  const auto old_dir = base / "Fernhold";
  const auto new_dir = default_data_dir(base);
  auto done = node::migrate_data_dir(old_dir, new_dir);
  if (!done) {
    err(util::sprintf("data migration failed: %v\n", done.error()));
  } else if (*done) {
    err(util::sprintf("migrated data from %s to %s\n", old_dir, new_dir));
  }
}

int firewall_helper(std::string_view mode, std::optional<int> port, winutil::Platform& platform,
                    const firewall::System& sys) {
  if (!port) return firewall::kExitBadMode;
  const auto exe = platform.executable_path();
  return firewall::firewall_helper(sys, mode, exe ? std::optional<std::string>(exe->string()) : std::nullopt, *port);
}

}  // namespace kb::app
