// The platform layer: the program's few direct contacts with the desktop and the
// operating system, behind one interface so that tests put a recording fake in place
// of the real services. The callers rely only on the contracts written here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kb::winutil {

// The "platform" of the state and of update manifests.
inline constexpr std::string_view kPlatformName = "linux";

// The output of a failed toast, attached to its error ("toast: " and the trimmed
// output); empty when nothing could be started.
struct ToastFailure {
  std::string output;
};

enum class WaitResult {
  exited,      // the process ended within the time
  timed_out,   // it still runs
  no_process,  // there is no such process, or it cannot be watched
};

// Receives the folder picker's progress messages (already formatted).
using LogHook = std::function<void(std::string_view message)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // An error box for failures at start; blocks until the user closes it.
  virtual void message_box(std::string_view title, std::string_view text) = 0;
  // A desktop notification with plain texts (never markup: what markup reads in the
  // body is escaped, so it shows as typed); blocks until the notifier has ended. An error only means that nothing was
  // shown; it carries a ToastFailure.
  virtual Result<void> toast(std::string_view title, std::string_view body) = 0;
  // The folder dialog, starting at `initial` when that folder exists. Blocks until the
  // dialog closes, so call it from a worker thread. A folder comes only when one was
  // chosen; cancel, any failure and a dialog already open all give nullopt.
  virtual std::optional<std::string> pick_folder(std::string_view initial, std::string_view title) = 0;
  // The user's interface language as a lower-case code such as "fi", or empty.
  virtual std::string ui_language() = 0;
  // Opens an address or a path with the desktop's default handler and does not wait
  // for it. A path that does not exist fails with the system's error.
  virtual Result<void> shell_open(std::string_view target) = 0;
  // Shows a file selected in the file manager, or else opens the folder that holds it;
  // fails only when nothing could be started.
  virtual Result<void> reveal_file(std::string_view path) = 0;
  // Makes `exe` the user's handler of "fernhold://" links. Afterwards
  // registered_command gives protocol_command(exe).
  virtual Result<void> register_protocol(std::string_view exe) = 0;
  // The registered command of the link scheme, or empty when none (or when it cannot be
  // read, or another program handles the scheme).
  virtual std::string registered_command() = 0;

  // Bytes free for an unprivileged user on the file system that holds `path`.
  virtual Result<std::uint64_t> free_bytes(const std::filesystem::path& path) = 0;
  // Waits until process `pid` ends or `timeout` has passed.
  virtual WaitResult wait_process(int pid, std::chrono::milliseconds timeout) = 0;
  // The folder under which the data folder lives (the stand-in for APPDATA); empty
  // when it cannot be told.
  virtual std::filesystem::path data_base() = 0;
  // The running program's path, when the system tells it.
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  // The computer's host name; empty when it cannot be read.
  virtual std::string host_name() = 0;

  // Replaces the hook that receives the folder picker's messages (none at first).
  void set_log_hook(LogHook hook);

 protected:
  void log(std::string_view message) const;

 private:
  mutable std::mutex hook_mu_;
  LogHook hook_;
};

}  // namespace kb::winutil
