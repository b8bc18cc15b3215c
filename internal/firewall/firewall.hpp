// The firewall check, the elevated helper that changes the rules, and the launch of that
// helper. What they need of the system (running programs, PATH, the effective user)
// comes in a System, so tests put fakes in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/firewall/records.hpp"
#include "internal/util/error.hpp"

namespace kb::firewall {

using namespace std::chrono_literals;

inline constexpr int kDefaultPort = 4001;
inline constexpr auto kCheckLimit = 20s;
inline constexpr auto kChangeLimit = 60s;
inline constexpr auto kHelperLimit = 180s;

// The helper's exit codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitBadMode = 2;
inline constexpr int kExitNotElevated = 3;
inline constexpr int kExitFailed = 4;
// pkexec's code when the user dismissed the authentication dialog.
inline constexpr int kExitDeclined = 126;

struct Ran {
  int status = 0;      // the exit code
  std::string output;  // standard output
};

struct System {
  // Runs argv (absolute program path first) with `input` on its standard input, for at
  // most `limit`. Fails when it cannot start or is stopped at the limit.
  std::function<Result<Ran>(const std::vector<std::string>& argv, std::string_view input,
                            std::chrono::milliseconds limit)>
      run;
  // Starts argv and waits at most `limit` for it: its exit code, or nullopt when it
  // still runs then (it is left running). Fails when it cannot start.
  std::function<Result<std::optional<int>>(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>
      run_unkilled;
  // The absolute path of a program in PATH.
  std::function<std::optional<std::string>(std::string_view name)> find_program;
  // Whether the effective user is root.
  std::function<bool()> elevated;
};

// "private", "public" or "remove", exactly.
bool valid_mode(std::string_view mode);

// Reads the live ruleset ("nft -j list ruleset", kCheckLimit) and judges it for `exe`
// and the P2P `port`: "na" when nft is missing, fails without output, or no chain
// filters inbound traffic.
FirewallState firewall_check(const System& sys, const std::string& exe, int port);

// The elevated helper: changes the rules for `mode` in one batch and re-checks them;
// the exit code (kExit...). `exe` is the running executable, when known.
int firewall_helper(const System& sys, std::string_view mode, const std::optional<std::string>& exe, int port);

struct ApplyOutcome {
  bool declined = false;       // the user refused the administrator prompt
  std::optional<Error> error;  // the change failed
};

// Runs the helper for `mode`: as a child process when this process is root, else
// through pkexec from PATH; waits for it at most kHelperLimit.
ApplyOutcome firewall_apply(const System& sys, std::string_view mode, const std::optional<std::string>& exe, int port);

}  // namespace kb::firewall
