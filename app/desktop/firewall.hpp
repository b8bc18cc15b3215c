// The application's side of the firewall: the last check's result with the state of the
// last change (the view's "firewall" object), the start-up check, and the real system
// that the checks and the helper use.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/firewall/firewall.hpp"
#include "internal/settings/settings.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

// nft, pkexec and the helper as real processes; programs found in this process's PATH.
firewall::System system_firewall();

class FirewallCache {
 public:
  // `exe` is the running executable (empty when unknown); `port` the P2P port.
  FirewallCache(firewall::System sys, std::string exe, int port);

  // Checks the rules without holding the lock, then keeps the result unless a check
  // that started later has already stored its own; gives this check's result.
  firewall::FirewallState check();
  // The "firewall" object of the state; the settings give "asked" and "lastMode".
  util::Json view(const settings::Settings& s) const;

  // Takes a change: false when one is under way (nothing changes then); otherwise
  // "busy" is set and the last outcome cleared.
  bool begin_change();
  // Runs the helper for `mode` and waits for it (minutes, at most): call it off the I/O
  // threads, after begin_change.
  firewall::ApplyOutcome apply(std::string_view mode) const;
  // Ends the change with its outcome.
  void end_change(const firewall::ApplyOutcome& outcome);

 private:
  const firewall::System sys_;
  const std::string exe_;
  const int port_;

  mutable std::mutex mu_;
  std::optional<firewall::FirewallState> st_;
  std::uint64_t started_ = 0;     // checks started so far
  std::uint64_t stored_seq_ = 0;  // the start number of the check in st_
  bool declined_ = false;
  std::string last_err_;
  bool busy_ = false;
};

}  // namespace kb::app
